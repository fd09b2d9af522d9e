// The built-in static model's files, compiled into the module by the build
// (see cmake/embed_files.cmake). The table has one entry per file, in a fixed
// order; a file missing at build time has size 0.
#pragma once

#include <cstddef>

namespace korvane {

struct BuiltinModelFile {
  const char* name;
  const unsigned char* data;
  std::size_t size;
};

extern const BuiltinModelFile kBuiltinModelFiles[];
extern const std::size_t kBuiltinModelFileCount;

}  // namespace korvane
