#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "auth/credentials.h"
#include "http/application.h"
#include "http/message.h"

namespace postern::auth {

/// The Basic authentication gate: passes a request carrying exactly the accepted
/// credentials on to `next` and answers every other one with the 401 challenge.
class BasicAuth final : public http::Handler {
 public:
  static constexpr std::string_view challenge_value = "Basic realm=\"Restricted Area\"";

  BasicAuth(const std::shared_ptr<const Credentials>& credentials, std::unique_ptr<http::Handler> next);

  http::Response handle(const http::Request& request) override;

  /// True when the first Authorization field carries exactly the accepted credentials.
  bool authorized(const http::Request& request) const;

  /// 401 with the challenge header and an empty body.
  static http::Response challenge();

 private:
  std::unique_ptr<http::Handler> next_;
  std::string accepted_;  // the whole accepted field value; empty when none can pass
};

/// Byte equality whose running time depends only on the length of `expected`, never on
/// where or whether `given` differs.
bool constant_time_equal(std::string_view given, std::string_view expected);

}  // namespace postern::auth
