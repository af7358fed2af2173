// The controller search and the matching of hot-plug notices against it.
//
// Works on any backend: it sees only enumeration records, Open() results and notice names, so the
// same rules hold for real controllers and virtual ones.
#include "link/discovery.h"

#include <algorithm>
#include <cctype>

#include "base/trace.h"

namespace veltisp::link {

namespace {

bool IsController(const DeviceInfo& info) {
  return info.vendorId == kControllerVendorId && info.productId == kControllerProductId;
}

char Upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

}  // namespace

std::vector<DeviceInfo> ListControllers(HidBackend& backend) {
  std::vector<DeviceInfo> all = backend.Enumerate();
  std::erase_if(all, [](const DeviceInfo& d) { return !IsController(d); });
  return all;
}

Result<FoundController> FindController(HidBackend& backend, std::string_view onlyPath) {
  std::optional<Status> permission;
  std::optional<Status> unusable;
  for (const DeviceInfo& info : ListControllers(backend)) {
    if (!onlyPath.empty() && info.path != onlyPath) continue;
    OpenFailure failure;
    std::shared_ptr<HidDevice> device = backend.Open(info.path, &failure);
    if (!device) {
      TraceLine("Failed to access the USB device!");
      // The first of each kind says why, in the log and to the person if nothing opens.
      if (failure.permission && !permission) {
        TraceLine(failure.message);
        permission = Status(ErrorKind::kPermission, failure.message);
      } else if (!failure.permission && !unusable && !failure.message.empty()) {
        TraceLine(failure.message);
        unusable = Status(ErrorKind::kIo, failure.message);
      }
      continue;
    }
    TraceLine("USB found!");
    return FoundController{std::move(device), info.path};
  }
  TraceLine("Not found");
  if (permission) return *permission;
  if (unusable) return *unusable;
  return Status(ErrorKind::kNotFound, onlyPath.empty() ? std::string("no controller found")
                                                       : "no controller at " + std::string(onlyPath));
}

bool IsControllerArrival(const HidBackend& backend, std::string_view interfaceName) {
  std::string upper(interfaceName);
  std::transform(upper.begin(), upper.end(), upper.begin(), Upper);
  const std::string key = backend.ArrivalMatchKey();
  return !key.empty() && upper.find(key) != std::string::npos;
}

bool IsSameDevicePath(std::string_view interfaceName, std::string_view storedPath) {
  return interfaceName.size() == storedPath.size() &&
         std::equal(interfaceName.begin(), interfaceName.end(), storedPath.begin(), [](char a, char b) {
#ifdef _WIN32
           // Either separator: a path typed with "/" names the same file as the program's "\".
           if ((a == '/' || a == '\\') && (b == '/' || b == '\\')) return true;
#endif
           return Upper(a) == Upper(b);
         });
}

}  // namespace veltisp::link
