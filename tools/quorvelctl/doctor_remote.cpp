// What the doctor knows of a box it asks through the broker: only what the box says of itself.

#include "doctor.hpp"

namespace quorvel::ctl::doctor {
namespace {

using nlohmann::json;

int number(const json& object, const char* key) {
  if (!object.is_object()) return 0;
  const auto found = object.find(key);
  return found != object.end() && found->is_number_integer() ? found->get<int>() : 0;
}

// A device the box tells of, at its place on the bus; its node is the box's own business.
BusDevice deviceAt(std::string id, int bus, int address) {
  BusDevice device{std::move(id), bus, address, {}};
  device.node.found = true;
  return device;
}

}  // namespace

Facts RemoteFacts(const std::string& boxUid, const std::string& queue, const json& status,
                  std::time_t now) {
  Facts f;
  f.now = now;
  f.remote = true;
  f.dir = "box " + boxUid;
  f.snapshotPath = "the answer on " + queue;
  if (!status.is_object()) {
    f.snapshotRead = SnapshotRead::Invalid;
    f.snapshotError = "not a JSON object";
    return f;
  }
  f.snapshotRead = SnapshotRead::Ok;
  f.snapshot = status;
  f.daemonAlive = true;  // it answered

  const json& allowList = status.value("allowList", json::object());
  f.allowListPresent = allowList.is_object() && allowList.value("present", false);
  if (allowList.is_object()) {
    for (const auto& id : allowList.value("entries", json::array())) {
      if (id.is_string()) f.allowListIds.push_back(id.get<std::string>());
    }
  }
  for (const auto& record : status.value("peripherals", json::array())) {
    if (!record.is_object()) continue;
    f.bus.push_back(deviceAt(TextOf(record, "vendorId") + ":" + TextOf(record, "productId"),
                             number(record, "bus"), number(record, "address")));
  }
  const json& usb = status.value("usb", json::object());
  if (usb.is_object()) {
    for (const char* list : {"unusable", "ignored"}) {
      for (const auto& entry : usb.value(list, json::array())) {
        if (!entry.is_object()) continue;
        f.bus.push_back(
            deviceAt(TextOf(entry, "id"), number(entry, "bus"), number(entry, "address")));
      }
    }
  }
  return f;
}

}  // namespace quorvel::ctl::doctor
