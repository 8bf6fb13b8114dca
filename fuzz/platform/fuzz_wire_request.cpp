// libFuzzer target for the local server's wire protocol as the server reads
// it: the bytes a client sent, gathered into frames by the receiver the server
// uses (a request's most, 1 MiB), then each frame read as the server reads a
// request. Checks: the frames and the end are the same whether the bytes are
// gathered at once or a few at a time, and a request the server takes is
// written back byte for byte by the writer.
#include "platform/com/Wire.h"

#include <cstdio>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

using namespace platform::com;

namespace {

struct Gathered {
  std::vector<std::vector<uint8_t>> frames;
  HRESULT cut = S_OK;
};

// The frames of the input, reading at most `step` bytes a call (0: no bound).
Gathered gather(const uint8_t* data, size_t size, size_t step) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  int buffer = int(size) * 2 + 4096;
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  // Into the socket whole before a byte is read: the input stays small.
  for (size_t at = 0; at < size;) {
    ssize_t w = ::send(fds[1], data + at, size - at, MSG_NOSIGNAL);
    if (w <= 0) std::abort();
    at += size_t(w);
  }
  ::shutdown(fds[1], SHUT_WR);
  Gathered out;
  wire::FrameReceiver receiver(wire::kMaxRequest);
  for (;;) {
    wire::Progress p = receiver.Receive(fds[0], step ? step : wire::kNoLimit);
    if (p == wire::Progress::Done) {
      out.frames.push_back(receiver.Take());
      continue;
    }
    if (p == wire::Progress::Failed) {
      out.cut = receiver.CutReason();
      break;
    }
    if (step == 0) std::abort();  // everything is there: nothing to wait for
  }
  ::close(fds[0]);
  ::close(fds[1]);
  return out;
}

// The request as the server reads it, written again when it is taken.
bool readRequest(const std::vector<uint8_t>& frame, std::vector<uint8_t>* again) {
  wire::Reader in(frame);
  wire::Writer out;
  uint8_t kind;
  if (!in.U8(&kind)) return false;
  out.U8(kind);
  switch (static_cast<wire::Request>(kind)) {
  case wire::Request::Create: {
    GUID clsid, iid;
    if (!in.Guid(&clsid) || !in.Guid(&iid) || !in.AtEnd()) return false;
    out.Guid(clsid);
    out.Guid(iid);
    break;
  }
  case wire::Request::Invoke: {
    int32_t dispid;
    uint16_t flags;
    uint32_t msLeft, count;
    if (!in.I32(&dispid) || !in.U16(&flags) || !in.U32(&msLeft) || msLeft == 0 || !in.U32(&count) || count > 64)
      return false;
    out.I32(dispid);
    out.U16(flags);
    out.U32(msLeft);
    out.U32(count);
    std::vector<VARIANT> args(count);
    uint32_t got = 0;
    bool ok = true;
    for (; got < count && ok; ++got) ok = in.Variant(&args[got]);
    if (!ok) --got;
    ok = ok && in.AtEnd();
    for (uint32_t i = 0; i < got; ++i) {
      if (ok && FAILED(out.Variant(args[i]))) {
        std::fprintf(stderr, "a variant the reader took cannot be written\n");
        std::abort();
      }
      VariantClear(&args[i]);
    }
    if (!ok) return false;
    break;
  }
  case wire::Request::GetIDsOfNames: {
    BSTR name = nullptr;
    if (!in.Bstr(&name) || !in.AtEnd()) {
      SysFreeString(name);
      return false;
    }
    out.Bstr(name);
    SysFreeString(name);
    break;
  }
  default: return false;
  }
  *again = out.Take();
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Gathered whole = gather(data, size, 0);
  const size_t step = size ? 1 + data[0] % 13 : 1;
  const Gathered pieces = gather(data, size, step);
  if (whole.frames != pieces.frames || whole.cut != pieces.cut) {
    std::fprintf(stderr, "gathered at once: %zu frames, end 0x%08x; %zu bytes a call: %zu frames, end 0x%08x\n",
                 whole.frames.size(), unsigned(whole.cut), step, pieces.frames.size(), unsigned(pieces.cut));
    std::abort();
  }
  for (const auto& frame : whole.frames) {
    if (frame.size() > wire::kMaxRequest) std::abort();
    std::vector<uint8_t> again;
    if (readRequest(frame, &again) && again != frame) {
      std::fprintf(stderr, "a request of %zu bytes is written back as %zu different bytes\n", frame.size(), again.size());
      std::abort();
    }
  }
  return 0;
}
