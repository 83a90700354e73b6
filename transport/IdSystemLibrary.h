#pragma once
// Libraries of the system loaded at run time, with the first use that needs them, so that a
// program that never opens a TLS channel or signs anything does not map them: the TLS backends
// and the HMAC load theirs through here. One implementation per platform
// (IdSystemLibrary_posix.cpp, IdSystemLibrary_win32.cpp).

namespace IdSystemLibrary {

// Loads the library `name` for the rest of the process (never unloaded: the libraries keep state
// of their own); nullptr when it cannot be loaded. On Windows only from the system directory,
// never from beside the program or the current folder.
void* Load(const char* name);
// The address of the function `name` in `library` (which may be nullptr, a library that did not
// load), or nullptr.
void* Symbol(void* library, const char* name);

// Fills function pointers from one library and notes whether any was missing.
class TResolver {
 public:
  explicit TResolver(void* library) : library_(library) {}
  template <typename Function>
  void operator()(Function*& function, const char* name) {
    void* symbol = Symbol(library_, name);
    if (symbol == nullptr) complete_ = false;
    function = reinterpret_cast<Function*>(symbol);
  }
  // The library was loaded and had every function asked for.
  bool Complete() const { return library_ != nullptr && complete_; }

 private:
  void* library_;
  bool complete_ = true;
};

}  // namespace IdSystemLibrary
