#include "per_operation_core.hpp"

#include <thread>

namespace quorvel::test {

PerOperationCore::PerOperationCore() {
  scripts_[static_cast<int>(Op::Health)].standing = {200, R"({"status":"OK"})"};
  scripts_[static_cast<int>(Op::List)].standing = {200, R"({"items":[]})"};
  const auto route = [this](Op op) {
    return [this, op](const httplib::Request&, httplib::Response& response) {
      const Answer answer = take(op);
      std::this_thread::sleep_for(answer.after);
      response.status = answer.status;
      response.set_content(answer.body, answer.contentType.c_str());
    };
  };
  auto& routes = server_.Routes();
  routes.Get("/api/health", route(Op::Health));
  routes.Post("/api/quorvels", route(Op::Create));
  routes.Post(R"(/api/quorvels/[^/]+)", route(Op::Token));
  routes.Post(R"(/api/quorvels/[^/]+/peripherals)", route(Op::Register));
  routes.Get(R"(/api/quorvels/[^/]+/peripherals)", route(Op::List));
  routes.Put(R"(/api/quorvels/[^/]+/peripherals/[^/]+)", route(Op::Update));
  server_.Start();
}

void PerOperationCore::Standing(Op op, Answer answer) {
  std::lock_guard lock(mutex_);
  scripts_[static_cast<int>(op)].standing = std::move(answer);
}

void PerOperationCore::Then(Op op, Answer answer) {
  std::lock_guard lock(mutex_);
  scripts_[static_cast<int>(op)].next.push_back(std::move(answer));
}

int PerOperationCore::Calls(Op op) const {
  std::lock_guard lock(mutex_);
  return scripts_[static_cast<int>(op)].calls;
}

PerOperationCore::Answer PerOperationCore::take(Op op) {
  std::lock_guard lock(mutex_);
  Script& script = scripts_[static_cast<int>(op)];
  ++script.calls;
  // The standing answer is copied because later calls need it too; a queued one is moved out and
  // removed, so it serves once.
  if (script.next.empty()) return script.standing;
  Answer answer = std::move(script.next.front());
  script.next.pop_front();
  return answer;
}

}  // namespace quorvel::test
