# The log cipher and the scrambled text table of qvcomm, with the build-time
# generator of the stored texts and their tests. Included by comm/CMakeLists.txt
# before qvcomm is defined.

add_executable(qv_scramble_gen ${CMAKE_CURRENT_LIST_DIR}/gen/scramble_texts.cc)

set(QV_CIPHER_GEN_DIR ${CMAKE_CURRENT_BINARY_DIR}/gen)
file(MAKE_DIRECTORY ${QV_CIPHER_GEN_DIR})
add_custom_command(
  OUTPUT ${QV_CIPHER_GEN_DIR}/scrambled_text_data.inc ${QV_CIPHER_GEN_DIR}/scrambled_text_clear.inc
  COMMAND qv_scramble_gen ${CMAKE_CURRENT_LIST_DIR}/gen/clear_texts.txt ${QV_CIPHER_GEN_DIR}
  DEPENDS qv_scramble_gen ${CMAKE_CURRENT_LIST_DIR}/gen/clear_texts.txt
  COMMENT "Scrambling the markup texts"
  VERBATIM)

set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/scrambled_text_table.cc PROPERTIES
  INCLUDE_DIRECTORIES ${QV_CIPHER_GEN_DIR}
  OBJECT_DEPENDS ${QV_CIPHER_GEN_DIR}/scrambled_text_data.inc)

set(QV_CIPHER_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/log_cipher.cc
  ${CMAKE_CURRENT_LIST_DIR}/scrambled_text_table.cc
  ${QV_CIPHER_GEN_DIR}/scrambled_text_data.inc)

qv_add_test(comm_cipher_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_cipher_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/scrambled_text_table_test.cc
          ${QV_CIPHER_GEN_DIR}/scrambled_text_clear.inc
  LIBS qvcomm OpenSSL::Crypto)
target_include_directories(comm_cipher_tests PRIVATE ${QV_CIPHER_GEN_DIR})
