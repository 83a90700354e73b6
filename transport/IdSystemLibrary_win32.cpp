/*
 * Loads DLLs by full path from the system directory and looks up their functions; either step
 * answers nullptr on failure.
 */
#include <windows.h>

#include <string>

#include "transport/IdSystemLibrary.h"

namespace IdSystemLibrary {

void* Load(const char* name) {
  wchar_t directory[MAX_PATH];
  const UINT length = ::GetSystemDirectoryW(directory, MAX_PATH);
  // With too small a buffer the call returns the size it needs, so such a length means no usable
  // path.
  if (length == 0 || length >= MAX_PATH) return nullptr;
  std::wstring path(directory, length);
  path += L'\\';
  // The names are the program's own, in ASCII.
  for (const char* c = name; *c != '\0'; ++c) path += static_cast<wchar_t>(*c);
  return reinterpret_cast<void*>(::LoadLibraryW(path.c_str()));
}

void* Symbol(void* library, const char* name) {
  if (library == nullptr) return nullptr;
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(library), name));
}

}  // namespace IdSystemLibrary
