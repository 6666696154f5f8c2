// The service's answers as the client reads them: a configuration fetch
// whose body (and declared length) comes from the input. Whatever arrives
// must end in a map or an error.
#include <cstddef>
#include <cstdint>
#include <string>

#include "api/client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto client = [] {
    auto c = qz::api::Client::New("http://127.0.0.1:1", "t");
    c->SetLog([](const std::string&) {});
    return c;
  }();
  const std::string body(reinterpret_cast<const char*>(data), size);
  client->SetRoundTripper([&](const qz::api::HttpRequest&) -> qz::core::Result<qz::api::HttpAnswer> {
    qz::api::HttpAnswer a;
    // The first byte picks a status and whether the length is declared.
    const std::uint8_t sel = size ? data[0] : 0;
    a.Response.StatusCode = (sel & 3) == 3 ? 500 : 200;
    a.Response.Status = a.Response.StatusCode == 200 ? "200 OK" : "500 Internal Server Error";
    a.Response.ContentLength = (sel & 4) ? -1 : static_cast<std::int64_t>(body.size());
    a.Body = body;
    return a;
  });
  std::map<std::string, std::string> out;
  (void)client->Agents().GetConfig(1, "qz-mongo-query", out);
  (void)client->Events().Create(qz::api::Event{});
  return 0;
}
