// Arbitrary bytes as an OP_MSG payload: the section walk, then the name list
// and the command walk over whatever it found.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "mongo/framing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> payload(data, data + size);
  auto res = qz::mongo::getOpMsgDoc(payload);
  if (res.doc) {
    (void)qz::mongo::getDocumentFromDoc(&*res.doc, true);
    (void)qz::mongo::getQueryFromDoc(&*res.doc, false);
  }
  return 0;
}
