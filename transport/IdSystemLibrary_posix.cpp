#include <dlfcn.h>

#include "transport/IdSystemLibrary.h"

namespace IdSystemLibrary {

void* Load(const char* name) {
  return ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
}

void* Symbol(void* library, const char* name) {
  // Never dlsym(nullptr): that searches the whole process.
  return library != nullptr ? ::dlsym(library, name) : nullptr;
}

}  // namespace IdSystemLibrary
