// COM support classes: `_com_error`, the exception that the smart-pointer
// style COM calls raise for a failed HRESULT, and `_bstr_t`, an owning BSTR.
#ifndef QV_PLATFORM_COMDEF_H
#define QV_PLATFORM_COMDEF_H

#include <windows.h>

#include <cstdio>
#include <new>

// Not derived from std::exception, as on Windows: handlers catch it by name.
class _com_error {
 public:
  explicit _com_error(HRESULT hr) noexcept : hr_(hr) {
    std::snprintf(message_, sizeof message_, "Unknown error 0x%08X", (unsigned)hr);
  }
  _com_error(const _com_error&) noexcept = default;
  _com_error& operator=(const _com_error&) noexcept = default;
  ~_com_error() = default;

  HRESULT Error() const noexcept { return hr_; }
  // The error as text ("Unknown error 0x8000FFFF").
  const char* ErrorMessage() const noexcept { return message_; }

 private:
  HRESULT hr_;
  char message_[32];
};

// Throws _com_error(hr).
[[noreturn]] inline void _com_issue_error(HRESULT hr) { throw _com_error(hr); }

// An owned BSTR, shared between copies by reference count, freed with the
// last copy. Construction from 8-bit text widens each byte to one UTF-16
// unit. Allocation failure throws _com_error(E_OUTOFMEMORY).
class _bstr_t {
 public:
  _bstr_t() noexcept : data_(nullptr) {}
  _bstr_t(const char* text) : data_(nullptr) {
    if (text == nullptr) return;
    size_t n = 0;
    while (text[n] != '\0') ++n;
    BSTR b = SysAllocStringLen(nullptr, static_cast<UINT>(n));
    if (b == nullptr) _com_issue_error(E_OUTOFMEMORY);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<OLECHAR>(static_cast<unsigned char>(text[i]));
    adopt(b);
  }
  _bstr_t(const OLECHAR* text) : data_(nullptr) {
    if (text == nullptr) return;
    BSTR b = SysAllocString(text);
    if (b == nullptr) _com_issue_error(E_OUTOFMEMORY);
    adopt(b);
  }
  // Takes ownership of `text` when `copy` is false, else copies it.
  _bstr_t(BSTR text, bool copy) : data_(nullptr) {
    if (text == nullptr) return;
    BSTR b = text;
    if (copy) {
      b = SysAllocStringLen(text, SysStringLen(text));
      if (b == nullptr) _com_issue_error(E_OUTOFMEMORY);
    }
    adopt(b);
  }
  _bstr_t(const _bstr_t& other) noexcept : data_(other.data_) {
    if (data_ != nullptr) InterlockedIncrement(&data_->refs);
  }
  _bstr_t& operator=(const _bstr_t& other) noexcept {
    if (data_ != other.data_) {
      release();
      data_ = other.data_;
      if (data_ != nullptr) InterlockedIncrement(&data_->refs);
    }
    return *this;
  }
  ~_bstr_t() { release(); }

  // The BSTR stays owned by this object (may be null).
  operator BSTR() const noexcept { return data_ != nullptr ? data_->text : nullptr; }
  // A new BSTR that the caller owns.
  BSTR copy() const {
    if (data_ == nullptr) return nullptr;
    BSTR b = SysAllocStringLen(data_->text, SysStringLen(data_->text));
    if (b == nullptr) _com_issue_error(E_OUTOFMEMORY);
    return b;
  }
  unsigned int length() const noexcept {
    return data_ != nullptr ? SysStringLen(data_->text) : 0;
  }

 private:
  struct Shared {
    BSTR text;
    LONG volatile refs;
  };
  void adopt(BSTR b) {
    data_ = new (std::nothrow) Shared{b, 1};
    if (data_ == nullptr) {
      SysFreeString(b);
      _com_issue_error(E_OUTOFMEMORY);
    }
  }
  void release() noexcept {
    if (data_ != nullptr && InterlockedDecrement(&data_->refs) == 0) {
      SysFreeString(data_->text);
      delete data_;
    }
    data_ = nullptr;
  }
  Shared* data_;
};

#endif  // QV_PLATFORM_COMDEF_H
