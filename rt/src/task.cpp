/*
 * Expresses task cancellation as Asio's operation_aborted error, so that aborted Asio operations
 * and cancelled waits are recognised by the same test.
 */
#include <rt/task.hpp>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace rt {

void throw_cancelled() {
  throw boost::system::system_error(asio::error::operation_aborted);
}

bool is_cancellation(const std::exception& e) noexcept {
  const auto* se = dynamic_cast<const boost::system::system_error*>(&e);
  return se != nullptr && se->code() == asio::error::operation_aborted;
}

bool is_cancellation(const std::exception_ptr& e) noexcept {
  // Rethrowing a null exception_ptr is undefined behaviour, so no error is answered here as not a
  // cancellation.
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return is_cancellation(ex);
  } catch (...) {
    return false;
  }
}

}  // namespace rt

#include <rt/detail/checkpoint.hpp>

namespace rt::detail {

Task<void> checkpoint() { co_return; }

}  // namespace rt::detail
