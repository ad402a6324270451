/*
 * Fills a hidden temporary file beside the target and renames it into place; the failures it
 * detects go through one helper that cleans up and throws.
 */
#include "numerics/file_replace.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "numerics/failure.hpp"

namespace {

[[noreturn]] void failWriting(const std::string& name, const std::string& temporary) {
  if (!temporary.empty()) std::remove(temporary.c_str());
  throw Failure(messageText("\nERROR while writing output file ", name, "\n"));
}

}  // namespace

void writeFileReplacing(const std::string& name, const std::function<bool(std::FILE*)>& write) {
  const std::size_t slash = name.rfind('/');
  const std::string directory = slash == std::string::npos ? "" : name.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  // For out/a.txt this is out/.a.txt.XXXXXX; sharing the directory matters because rename cannot
  // cross file systems.
  std::string temporary = directory + "." + base + ".XXXXXX";
  const int fd = mkstemp(&temporary[0]);
  if (fd < 0) failWriting(name, "");
  // The mode a file created plainly gets, not mkstemp's 0600.
  const mode_t mask = umask(0);
  // The mask can only be read by setting it, so it is restored at once.
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  std::FILE* file = fdopen(fd, "wb");
  if (file == nullptr) {
    close(fd);
    failWriting(name, temporary);
  }
  bool ok = write(file);
  // fclose stands first so that it runs even when write failed; its flush can reveal late errors.
  ok = std::fclose(file) == 0 && ok;
  if (!ok || std::rename(temporary.c_str(), name.c_str()) != 0) failWriting(name, temporary);
}
