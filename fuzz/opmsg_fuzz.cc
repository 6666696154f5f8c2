// Arbitrary bytes as an OP_MSG payload: the section walk, then the name list
// and the command walk over whatever it found; the reply validation, whose
// quick look must answer what reading the whole reply answers; and the
// request validation, whose reuse of earlier walks (kept across inputs) must
// answer what the full reading answers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "mongo/framing.h"
#include "mongo/config.h"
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
  static const auto full = [] {
    auto c = std::make_shared<qz::mongo::DecoderConfig>();
    c->reuseWalks = false;
    return c;
  }();
  qz::mongo::OpArgs byFull, byReuse;
  const auto fs = qz::mongo::validatorMsgRequest(*full, qz::mongo::Payload{payload}, false, byFull);
  const auto text = [](const qz::core::Status& st, const qz::mongo::OpArgs& a) {
    return st.ok() ? qz::mongo::ArgsString(a) : "error: " + st.message();
  };
  for (int round = 0; round < 2; ++round) {
    const auto rs = qz::mongo::validatorMsgRequest(cfg, qz::mongo::Payload{payload}, false, byReuse);
    if (text(rs, byReuse) != text(fs, byFull)) std::abort();
  }
  if (res.ok()) {
    (void)qz::mongo::getDocumentFromDoc(&res->doc, true, cfg);
    (void)qz::mongo::getQueryFromDoc(&res->doc, false, cfg);
  }
  return 0;
}
