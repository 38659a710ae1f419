#pragma once
// The queue type setting and the broker's refusal of a declaration that differs from the queue
// that exists (pure functions, table-tested).

#include <optional>
#include <string>
#include <string_view>

#include "broker/broker.hpp"

namespace quorvel::broker::detail {

// The broker's reason when it refused a queue.declare because the queue exists with another
// value of an argument the queue type decides, x-queue-type or x-single-active-consumer (406
// PRECONDITION_FAILED "inequivalent arg 'x-queue-type' for queue 'q' in vhost '/': received
// 'quorum' but current is 'classic'"), from the error's text; none for any other error (another
// durability included). The reason is what follows "PRECONDITION_FAILED - ".
std::optional<std::string> inequivalentArguments(std::string_view errorText);

}  // namespace quorvel::broker::detail
