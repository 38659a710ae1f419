#pragma once
// One handler per peripheral type, chosen by a table from the type (dispatch.cpp): adding a type
// is a handler and a row.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/action.hpp"
#include "peripheral/list.hpp"
#include "peripheral/record.hpp"

namespace quorvel::peripheral {

// What a queue's requests do to a peripheral of one type. Handlers hold nothing: the record says
// which peripheral, the list reaches its device.
class Handler {
 public:
  // The reply to `request` for `record`; `started` goes to the operations that change
  // something, just before their first byte.
  // `properties`: what the request says of itself (its AMQP type), never read from the body.
  virtual ActionResult Act(const PeripheralList& attached, const Peripheral& record,
                           const std::string& request, const StartedFn& started,
                           const RequestProperties& properties) const = 0;
  // The reply to a request the handler cannot act on (one too large to take).
  virtual std::string Refusal() const = 0;

 protected:
  // The handlers are the table's constants, never deleted through this interface.
  ~Handler() = default;
};

// A type the table does not know (empty, or spelt otherwise): every request is answered empty
// and changes nothing.
class UnknownTypeHandler final : public Handler {
 public:
  ActionResult Act(const PeripheralList& attached, const Peripheral& record,
                   const std::string& request, const StartedFn& started,
                   const RequestProperties& properties) const override;
  std::string Refusal() const override;
};

// The handler of `type`, compared byte for byte; UnknownTypeHandler's for a type not in the
// table.
const Handler& handlerFor(std::string_view type);

// A reply whose request sent nothing to the device (a refusal, a device that cannot be reached
// or has no endpoint for it): safe to send again.
inline ActionResult notDone(std::string reply, std::optional<Error> error = std::nullopt) {
  ActionResult result{std::move(reply), std::move(error)};
  result.outcome = Outcome::NotDone;
  return result;
}

// An empty reply to a request no operation answers: nothing changed, so the reply memory need
// not keep it. Not done: nothing went to the device, and sending it again changes nothing
// either.
inline ActionResult unanswered() {
  ActionResult nothing = notDone("");
  nothing.readOnly = true;
  return nothing;
}

}  // namespace quorvel::peripheral
