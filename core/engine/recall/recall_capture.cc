/*
 * Appends each captured stage as one JSON line to a file named after the process id. emit returns
 * at once without a capture directory; otherwise it wraps and serializes the payload, and only a
 * complete line reaches the file, which is opened and closed again within the call.
 */
#include "engine/recall/recall_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace korvane::capture {
namespace {

constexpr mode_t kCaptureFileMode = 0666;

// The capture directory, read once per process; absent when capture is off.
const std::optional<std::string>& capture_dir() {
  static const std::optional<std::string> dir = []() -> std::optional<std::string> {
    const char* v = std::getenv("KORVANEDB_CAPTURE");
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  }();
  return dir;
}

std::string capture_path(const std::string& dir) {
  const std::string file = "capture_" + std::to_string(::getpid()) + ".jsonl";
  // Joining with "/" here would name the filesystem root instead of the working directory.
  if (dir.empty()) return file;
  if (dir.back() == '/') return dir + file;
  return dir + "/" + file;
}

}  // namespace

bool enabled() { return capture_dir().has_value(); }

std::string bits_text(double v) {
  // Sixteen digits and the terminator; 1.0 gives "3ff0000000000000".
  char buf[17];
  std::snprintf(buf, sizeof(buf), "%016llx",
                static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(v)));
  return std::string(buf, 16);
}

void emit(const KorvaneDB* engine, std::string_view stage, nlohmann::json data) {
  const std::optional<std::string>& dir = capture_dir();
  if (!dir) return;
  std::string line;
  try {
    nlohmann::json obj = nlohmann::json::object();
    obj["data"] = std::move(data);
    obj["inst"] = reinterpret_cast<std::uintptr_t>(engine);
    obj["stage"] = std::string(stage);
    // Invalid UTF-8 is replaced rather than thrown, so such text still yields a line.
    line = obj.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception&) {
    return;
  }
  // Added before the write, so text and line end go out together.
  line += "\n";
  const std::string path = capture_path(*dir);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kCaptureFileMode);
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace korvane::capture
