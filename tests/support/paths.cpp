/*
 * Joins a relative name onto a directory macro set at compile time, with one slash between and no
 * check that the result exists.
 */
#include "support/paths.h"

namespace vrdtest {

std::string imagePath(const std::string &name) { return std::string(VRD_IMAGE_DIR) + "/" + name; }
std::vector<std::string> imageNames() { return {"vrd.elf", "vrd-phys.elf"}; }
std::string sourcePath(const std::string &relative) { return std::string(VRD_SOURCE_DIR) + "/" + relative; }
std::string binaryPath(const std::string &relative) { return std::string(VRD_BINARY_DIR) + "/" + relative; }

}  // namespace vrdtest
