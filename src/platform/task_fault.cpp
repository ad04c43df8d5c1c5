/*
 * Turns the exception a finished task leaves behind into one log record, placed at the source
 * location stored in the handler.
 */
#include "platform/task_fault.hpp"

#include "platform/log.hpp"

namespace scamscope::platform {

std::string faultText(const std::exception_ptr& fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void LogFault::operator()(const std::exception_ptr& fault) const {
  // A null pointer means the task ended normally; rethrowing it would be undefined.
  if (!fault) return;
  if (message_.empty()) {
    log::serverError(faultText(fault), where_);
  } else {
    log::error(message_, {{"err", faultText(fault)}}, where_);
  }
}

}  // namespace scamscope::platform
