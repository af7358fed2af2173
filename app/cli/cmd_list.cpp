// veltisp-cli list: the attached controllers (vendor 0x1D79, product 0x1234), as plain lines or as
// a JSON array. It only enumerates: nothing is opened, so it also shows controllers this user may
// not open yet.
#include <cstdio>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "app/cli/commands.h"
#include "app/session/devices.h"
#include "app/cli/json.h"
#include "base/clock.h"
#include "base/hex.h"
#include "link/backends.h"
#include "link/discovery.h"
#ifndef _WIN32
#include "link/udev_access.h"
#endif

namespace veltisp::cli {

namespace {

constexpr const char* kListAbout =
    "Lists the attached controllers in update mode (USB vendor 1d79, product 1234). It only\n"
    "enumerates: nothing is opened, so it also shows controllers this user may not open yet.\n";

constexpr const char* kListNotes = "Exit status: 0 listed (also when none is attached), 2 usage error.\n";

struct ListOptions {
  bool json = false;
  app::DeviceOptions device;
};

std::string Hex4(uint16_t v) { return HexDigits(v, 4, HexCase::kLower); }

void PrintDevices(const std::vector<link::DeviceInfo>& found) {
  Json list = Json::array();
  for (const auto& d : found) {
    list.push_back(Json{{"path", d.path},
                        {"vendor_id", d.vendorId},
                        {"product_id", d.productId},
                        {"manufacturer", d.manufacturer},
                        {"product", d.product},
                        {"serial", d.serial}});
  }
  PrintJson(list);
}

void PrintText(const std::vector<link::DeviceInfo>& found) {
  if (found.empty()) {
#ifdef _WIN32
    // Windows gives HID devices to every user: there is no rule to install.
    std::printf(
        "No controller found.\n"
        "Hold the controller in its update mode while connecting it over USB. If it is connected\n"
        "and still not listed, look for it in Device Manager under Human Interface Devices (USB\n"
        "vendor 1D79, product 1234); if it is listed but cannot be opened, close any other\n"
        "program that may hold it open.\n");
#else
    // What this user needs to open the controller once it is there: the rule, the group or a new
    // login, told apart (link/udev_access.h).
    std::printf(
        "No controller found.\n"
        "Hold the controller in its update mode while connecting it over USB.\n%s",
        link::UdevAccessAdvice(link::ProbeUdevAccess()).Block().c_str());
#endif
    return;
  }
  for (const auto& d : found) {
    std::printf("%s  %s:%s", d.path.c_str(), Hex4(d.vendorId).c_str(), Hex4(d.productId).c_str());
    for (const std::string* s : {&d.manufacturer, &d.product}) {
      if (!s->empty()) std::printf("  %s", s->c_str());
    }
    if (!d.serial.empty()) std::printf("  serial %s", d.serial.c_str());
    std::printf("\n");
  }
}

ExitStatus RunList(const ListOptions& options) {
  RealClock clock;
  app::Devices devices;
  if (Status opened = app::OpenDevices(options.device, clock, devices); !opened.ok()) {
    return UsageError(opened.message());
  }
  const std::vector<link::DeviceInfo> found = link::ListControllers(*devices.backend);
  if (options.json) {
    PrintDevices(found);
  } else {
    PrintText(found);
  }
  return ExitStatus::kDone;
}

}  // namespace

Command AddListCommand(CLI::App& cli) {
  CLI::App* sub = cli.add_subcommand("list");
  auto options = std::make_shared<ListOptions>();
  sub->add_flag("--json", options->json,
                "print a JSON array of {path, vendor_id, product_id, manufacturer, product, serial}");
  AddDeviceOptions(*sub, options->device);
  return {sub, "list attached controllers (in update mode)", kListAbout, kListNotes,
          [options] { return RunList(*options); }, true};
}

}  // namespace veltisp::cli
