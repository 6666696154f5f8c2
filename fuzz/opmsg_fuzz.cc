// Arbitrary bytes as an OP_MSG payload: the section walk, then the name list
// and the command walk over whatever it found; and the reply validation,
// whose quick look must answer what reading the whole reply answers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "mongo/framing.h"
#include "mongo/handlers.h"

namespace {

// The reply rule over the fully read reply.
qz::mongo::opDbCommandreply replyRule(const qz::mongo::BsonDoc* doc) {
  qz::mongo::opDbCommandreply r;
  if (!doc) return r;
  const qz::mongo::BsonElement* code = nullptr;
  const qz::mongo::BsonElement* errmsg = nullptr;
  for (const auto& e : *doc) {
    if (e.name == "code") code = &e;
    if (e.name == "errmsg") errmsg = &e;
  }
  if (code) {
    if (code->value.type == qz::mongo::BsonType::kInt32) r.errorCode = std::to_string(code->value.i);
  } else {
    r.errorCode = qz::mongo::writeErrorCode(*doc);
    r.warnings = errmsg != nullptr;
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> payload(data, data + size);
  auto res = qz::mongo::getOpMsgDoc(payload);
  const auto want = replyRule(res.ok() ? &res->doc : nullptr);
  qz::mongo::OpArgs out;
  const auto& cfg = *qz::mongo::DefaultDecoderConfig();
  const auto v = qz::mongo::validatorMsgResponse(cfg, qz::mongo::Payload{payload}, false, out);
  const auto* got = std::get_if<qz::mongo::opDbCommandreply>(&out);
  if (!v.ok() || !got || got->errorCode != want.errorCode || got->warnings != want.warnings) std::abort();
  if (res.ok()) {
    (void)qz::mongo::getDocumentFromDoc(&res->doc, true, cfg);
    (void)qz::mongo::getQueryFromDoc(&res->doc, false, cfg);
  }
  return 0;
}
