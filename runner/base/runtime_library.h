// A shared library that the program loads when it first needs it instead of
// linking it, for libraries that most runs never call: linked, each would be
// mapped and relocated, with everything it needs in turn, at every start.
// Once loaded it stays for the life of the process.
#pragma once

#include <string>
#include <utility>

#include "base/result.h"

namespace zorvin {

class runtimeLibrary {
 public:
  // Loads the library by its soname ("libcurl.so.4"). Error: "cannot load
  // SONAME: <the loader's reason>".
  static Result<runtimeLibrary> load(const std::string& soname);

  // Points `function` at the library's function `name`, or at null when the
  // library has none; found() then says which one was missing.
  template <typename Function>
  void find(Function& function, const std::string& name) {
    function = reinterpret_cast<Function>(symbol(name));
  }

  // Whether every find() succeeded. Error: "cannot load SONAME: it has no
  // NAME" for the first function that was missing.
  Status found() const;

 private:
  runtimeLibrary(void* handle, std::string soname) : handle_(handle), soname_(std::move(soname)) {}
  void* symbol(const std::string& name);

  void* handle_;
  std::string soname_;
  std::string missing_;
};

}  // namespace zorvin
