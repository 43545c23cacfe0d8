// qvlog: prints the plain text of encrypted audit log files.
//
//   qvlog dump FILE...      the text the uploader would send, byte for byte
//   qvlog sessions FILE...  one tab-separated line per entry: presentation,
//                           start, end, client id, address, extra text
//
// A file that cannot be read is named on stderr; the exit status is then 1
// (2 for a usage error), and the other files are still printed.

#include "comm/log_cipher.h"
#include "comm/scrambled_text_table.h"
#include "support/qv_exception.h"
#include "tools/qvlog/log_text.h"

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

int usage() {
    std::fprintf(stderr, "usage: qvlog dump FILE...\n       qvlog sessions FILE...\n");
    return 2;
}

bool writeAll(const std::string& text) {
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    std::string mode = argv[1];
    if (mode != "dump" && mode != "sessions") return usage();
    // The plain text goes out byte for byte, also where stdout would turn
    // line feeds into CR LF.
    _setmode(_fileno(stdout), _O_BINARY);

    LogCipher cipher(ScrambledTextTable::instance(), [](const std::string& message) {
        std::fprintf(stderr, "qvlog: %s\n", message.c_str());
    });
    int status = 0;
    for (int i = 2; i < argc; ++i) {
        const char* path = argv[i];
        FILE* file = std::fopen(path, "rb");
        if (!file) {
            std::fprintf(stderr, "qvlog: %s: %s\n", path, std::strerror(errno));
            status = 1;
            continue;
        }
        std::string text;
        try {
            cipher.decryptFile(file, text);
        } catch (const QVException& e) {
            std::fprintf(stderr, "qvlog: %s: %s\n", path, e.what());
            status = 1;
            std::fclose(file);
            continue;
        }
        std::fclose(file);
        if (mode == "dump") {
            if (!writeAll(text)) status = 1;
        } else {
            for (const LogRow& row : parseLogText(text, ScrambledTextTable::instance()))
                if (!writeAll(rowLine(row))) status = 1;
        }
    }
    if (std::fflush(stdout) != 0) {
        std::fprintf(stderr, "qvlog: cannot write the output: %s\n", std::strerror(errno));
        status = 1;
    }
    return status;
}
