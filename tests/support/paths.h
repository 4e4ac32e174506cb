// Where the build put the images and the project's files.
#pragma once

#include <string>
#include <vector>

namespace vrdtest {

std::string imagePath(const std::string &name);     // build/image/<name>
std::vector<std::string> imageNames();               // the two images: "vrd.elf", "vrd-phys.elf"
std::string sourcePath(const std::string &relative); // <repo>/<relative>
std::string binaryPath(const std::string &relative); // build/<relative>

}  // namespace vrdtest
