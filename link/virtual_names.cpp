// The naming convention of virtual controllers' files; see virtual_backend.h.
#include <cstdio>

#include "link/virtual_backend.h"

#include "base/hex.h"

namespace veltisp::link {

// The fixed four-digit IDs put the dashes at offsets 4 and 9, where the parser expects them; an
// empty name gives a file name it refuses.
std::string VirtualDeviceFileName(uint16_t vendorId, uint16_t productId, std::string_view name) {
  return HexDigits(vendorId, 4, HexCase::kLower) + "-" + HexDigits(productId, 4, HexCase::kLower) + "-" +
         std::string(name);
}

bool ParseVirtualDeviceFileName(std::string_view fileName, uint16_t* vendorId, uint16_t* productId,
                                std::string* name) {
  // Eleven is 4 + 1 + 4 + 1 plus one character of name; testing the size first keeps both index
  // reads in range.
  if (fileName.size() < 11 || fileName[4] != '-' || fileName[9] != '-') return false;
  auto hex4 = [](std::string_view s, uint16_t* out) {
    uint16_t v = 0;
    for (char c : s) {
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else {
        return false;
      }
      // Four digits cannot overflow: "1d79" runs 1, 29, 471, 7545.
      v = static_cast<uint16_t>(v * 16 + d);
    }
    *out = v;
    return true;
  };
  uint16_t vid = 0, pid = 0;
  if (!hex4(fileName.substr(0, 4), &vid) || !hex4(fileName.substr(5, 4), &pid)) return false;
  // Outputs stay untouched on failure, and null ones are skipped, so DeviceFiles can pass three
  // nulls merely to test a name.
  if (vendorId) *vendorId = vid;
  if (productId) *productId = pid;
  if (name) *name = std::string(fileName.substr(10));
  return true;
}

}  // namespace veltisp::link
