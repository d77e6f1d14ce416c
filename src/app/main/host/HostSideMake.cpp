// The host engines and the host's desktop effects as the window makes them,
// and the seams tests swap the system underneath with.
#include <functional>
#include <memory>

#include "app/main/host/HostSide.h"
#include "engine/host/HostEngine.h"
#include "host/accessories/HostAccessories.h"

namespace kelvaron {

namespace {

std::function<AccessoryParts()>& accessory_parts() {
  static std::function<AccessoryParts()> parts;
  return parts;
}

}  // namespace

#if defined(KELVARON_TEST_BUILD)
void set_host_accessory_parts_for_tests(std::function<AccessoryParts()> parts) { accessory_parts() = std::move(parts); }
#endif

std::unique_ptr<HostAccessories> make_host_accessories() {
  return std::make_unique<HostAccessories>(accessory_parts() ? accessory_parts()() : AccessoryParts{});
}

namespace {

std::function<HostSystem()>& host_system_maker() {
  static std::function<HostSystem()> make;
  return make;
}

}  // namespace

#if defined(KELVARON_TEST_BUILD)
void set_host_system_for_tests(std::function<HostSystem()> make) { host_system_maker() = std::move(make); }
#endif

std::unique_ptr<HostEngine> make_host_engine() {
  return std::make_unique<HostEngine>(host_system_maker() ? host_system_maker()() : default_host_system());
}

}  // namespace kelvaron
