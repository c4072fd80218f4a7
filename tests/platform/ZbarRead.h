#pragma once
// Reads a QR code back from an image file with the zbarimg tool (images
// that zbar does not take directly go through ImageMagick's convert first).
#include <optional>
#include <string>

namespace kv::test {

// True when zbarimg can be run here.
bool ZbarAvailable();

// The decoded text of the only code in the image, or nothing when none was
// found.
std::optional<std::string> ZbarRead(const std::string& imagePath);

}  // namespace kv::test
