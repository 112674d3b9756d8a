// The trace facility's text sink and message formatter: how a record's
// message is rendered from its format and saved arguments.
#include <stdarg.h>
#include <stdio.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fs/common/gtrace.h"
#include "fs/common/gtrace_internal.h"

namespace vorn {
namespace fs {

namespace internal {

void TraceTextSink::FlushLine() {
  if (file_ != nullptr && lineLen_ > 0) fwrite(line_, 1, lineLen_, file_);
  lineLen_ = 0;
}

void TraceTextSink::Append(const char* s, size_t n) {
  if (!isString_) {
    len_ += n;
    if (file_ == nullptr || n == 0) return;
    // With 1000 bytes gathered, 24 more fill line_ exactly and stay. With 25 more, the 1000 go out
    // first. A text longer than line_ always flushes here too, so writing it directly below keeps
    // the order.
    if (lineLen_ + n > sizeof line_) FlushLine();
    if (n > sizeof line_) {
      fwrite(s, 1, n, file_);
      return;
    }
    memcpy(line_ + lineLen_, s, n);
    lineLen_ += n;
    return;
  }
  // Needs room for one character and the terminator. With size_ 8 and len_ 5, appending "abcd"
  // finds room for 2: "ab" is stored, the terminator lands at index 7 and len_ becomes 9.
  if (len_ + 1 < size_) {
    size_t room = size_ - len_ - 1;
    size_t k = n < room ? n : room;
    memcpy(buf_ + len_, s, k);
    buf_[len_ + k] = '\0';
  }
  len_ += n;
}

void TraceTextSink::Append(const char* s) { Append(s, strlen(s)); }

void TraceTextSink::VPrintf(const char* fmt, va_list ap) {
  int n;
  if (!isString_) {
    if (file_ == nullptr) {
      n = vsnprintf(nullptr, 0, fmt, ap);
    } else {
      va_list again;
      // The first vsnprintf uses up ap, so a second rendering needs a copy taken before that call.
      va_copy(again, ap);
      size_t room = sizeof line_ - lineLen_;
      n = vsnprintf(line_ + lineLen_, room, fmt, ap);
      // vsnprintf needs a byte for its terminator, so with 1000 bytes gathered room is 24 and at
      // most 23 characters stay. A failed call, with n below 0, gathers nothing.
      if (n >= 0 && static_cast<size_t>(n) < room) {
        lineLen_ += static_cast<size_t>(n);
      } else if (n > 0) {
        // Did not fit behind what is gathered: write that, then this text
        // into the emptied buffer, or straight to the stream when longer.
        FlushLine();
        if (static_cast<size_t>(n) < sizeof line_) {
          vsnprintf(line_, sizeof line_, fmt, again);
          lineLen_ = static_cast<size_t>(n);
        } else {
          vfprintf(file_, fmt, again);
        }
      }
      va_end(again);
    }
  } else {
    // After a cut len_ can exceed size_, and the unsigned difference would wrap. Room 0 makes
    // vsnprintf measure without writing, so the count still grows.
    size_t room = len_ < size_ ? size_ - len_ : 0;
    n = vsnprintf(room > 0 ? buf_ + len_ : nullptr, room, fmt, ap);
  }
  if (n > 0) len_ += static_cast<size_t>(n);
}

void TraceTextSink::Printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  VPrintf(fmt, ap);
  va_end(ap);
}

void FormatName(char* out, size_t size, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(out, size, fmt, ap);
  va_end(ap);
}

bool ReadRecordHeader(const char* area, uint32_t areaSize, uint32_t limit, uint32_t offset,
                      GTraceRecord* header) {
  if (area == nullptr) return false;
  if (limit > areaSize) limit = areaSize;
  // The offset is compared first because the subtraction would wrap for an offset past limit.
  if (offset > limit || limit - offset < kTraceHeaderBytes) return false;
  memcpy(header, area + offset, sizeof *header);
  if (header->words > kTraceMaxWords) return false;
  // Summed in 64 bits so that an offset near the 32-bit maximum cannot wrap to a small end. The
  // stored endOffset must equal this sum, so it lies past offset and a walk that steps by it moves
  // forward.
  uint64_t end = uint64_t{offset} + kTraceHeaderBytes + 8u * header->words;
  return header->endOffset == end && end <= limit;
}

namespace {

struct MessageArg {
  bool isString;
  const char* text;
  uint64_t word;
};

// Lays the arguments out in the order the format takes them. Returns their
// count, or -1 for a code or word count outside the table.
int CollectArgs(uint8_t sig, uint8_t words, const char* argArea, MessageArg* args,
                char (*strings)[kTraceStringSlot]) {
  int ns, nn;
  bool stringsLast = false;
  if (sig >= 1 && sig <= 16) {
    ns = 0;
    nn = sig;
  } else if (sig == 17 || sig == 18 || sig == 21 || sig == 22) {
    ns = (sig == 17 || sig == 21) ? 1 : 2;
    // These codes do not tell how many numbers there are; that follows from words, at eight words
    // a string. Code 18 with 19 words has 19 - 16 = 3 numbers.
    nn = static_cast<int>(words) - 8 * ns;
    stringsLast = sig >= 21;
    // Codes 17 and 18 may come without numbers, 21 and 22 need at least one. Code 17 with 25 words
    // would mean 17 numbers and is refused.
    if (nn < (stringsLast ? 1 : 0) || nn > 16) return -1;
  } else if (sig == 19 || sig == 20) {
    ns = sig == 19 ? 4 : 3;
    nn = 0;
  } else {
    return -1;
  }
  // This matters for the codes with fixed counts: code 5 needs 5 words, code 19 needs 32. It has
  // to pass before argArea is read.
  if (words != 8 * ns + nn) return -1;
  MessageArg strs[4];
  for (int i = 0; i < ns; i++) {
    // A saved area may hold a slot without its terminator.
    memcpy(strings[i], argArea + kTraceStringSlot * i, kTraceStringSlot);
    strings[i][kTraceStringSlot - 1] = '\0';
    strs[i] = {true, strings[i], 0};
  }
  int k = 0;
  // The saved area holds the strings first whatever the code; just the order in args differs, so
  // that code 21 can serve "%d %s".
  if (!stringsLast) {
    for (int i = 0; i < ns; i++) args[k++] = strs[i];
  }
  for (int i = 0; i < nn; i++) {
    uint64_t w;
    memcpy(&w, argArea + kTraceStringSlot * ns + 8 * i, 8);
    args[k++] = {false, nullptr, w};
  }
  if (stringsLast) {
    for (int i = 0; i < ns; i++) args[k++] = strs[i];
  }
  return k;
}

// Width and precision read from a format are bounded so that a damaged or
// foreign format cannot ask for enormous output.
constexpr long kMaxFieldWidth = 1024;

bool IsFlag(char c) {
  return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0' || c == '\'';
}

}  // namespace

// Copies plain text through and rebuilds each conversion in fmtbuf, with a length modifier chosen
// here to match the value that is passed. The format's own modifier decides how far an integer is
// narrowed, not what type printf reads for it.
void FormatMessage(TraceTextSink* sink, uint8_t sig, uint8_t words, const char* format,
                   const char* argArea) {
  if (format == nullptr) return;
  if (sig == 0) {
    if (words == 0) sink->Append(format);
    return;
  }
  MessageArg args[kTraceMaxWords];
  char strings[4][kTraceStringSlot];
  int nargs = CollectArgs(sig, words, argArea, args, strings);
  if (nargs < 0) return;
  int next = 0;
  // Serves '*' widths and precisions, which draw on the same argument sequence as the conversions.
  // A string counts as 0, and a number is cut to int, the type printf takes for '*'.
  auto takeNumber = [&](long* v) {
    if (next >= nargs) return false;
    const MessageArg& a = args[next++];
    *v = a.isString ? 0 : static_cast<long>(static_cast<int>(a.word));
    return true;
  };

  const char* p = format;
  while (*p != '\0') {
    const char* pct = strchr(p, '%');
    if (pct == nullptr) {
      sink->Append(p);
      return;
    }
    sink->Append(p, static_cast<size_t>(pct - p));
    const char* q = pct + 1;
    if (*q == '%') {
      sink->Append("%", 1);
      p = q + 1;
      continue;
    }
    // Parse one conversion: flags, width, precision, length, conversion.
    char fmtbuf[32];
    size_t sl = 0;
    fmtbuf[sl++] = '%';
    while (IsFlag(*q)) {
      if (sl < 8) fmtbuf[sl++] = *q;
      q++;
    }
    long width = -1, precision = -1;
    bool missing = false;
    if (*q == '*') {
      long v = 0;
      if (!takeNumber(&v)) missing = true;
      // As in printf, a negative '*' width means left alignment: -5 becomes the flag '-' and width
      // 5.
      if (!missing && v < 0) {
        if (sl < 9) fmtbuf[sl++] = '-';
        v = -v;
      }
      width = missing ? -1 : v;
      q++;
    } else {
      while (*q >= '0' && *q <= '9') {
        width = (width < 0 ? 0 : width) * 10 + (*q - '0');
        // Clamping after each digit keeps a long run of digits from overflowing: 9999 becomes
        // 1024, and the next digit starts from there.
        if (width > kMaxFieldWidth) width = kMaxFieldWidth;
        q++;
      }
    }
    if (*q == '.') {
      q++;
      precision = 0;
      if (*q == '*') {
        long v = 0;
        if (!takeNumber(&v)) missing = true;
        // A negative '*' precision counts as none given, as in printf.
        precision = (missing || v < 0) ? -1 : v;
        q++;
      } else {
        while (*q >= '0' && *q <= '9') {
          precision = precision * 10 + (*q - '0');
          if (precision > kMaxFieldWidth) precision = kMaxFieldWidth;
          q++;
        }
      }
    }
    if (width > kMaxFieldWidth) width = kMaxFieldWidth;
    if (precision > kMaxFieldWidth) precision = kMaxFieldWidth;
    // Length modifier: 'H' hh, 'h', 'l', 'L' ll or q or j, 'z', 't', 'D' long double.
    char len = 0;
    if (q[0] == 'h' && q[1] == 'h') {
      len = 'H';
      q += 2;
    } else if (q[0] == 'l' && q[1] == 'l') {
      len = 'L';
      q += 2;
    } else if (*q == 'h' || *q == 'l' || *q == 'z' || *q == 't') {
      len = *q++;
    } else if (*q == 'q' || *q == 'j') {
      len = 'L';
      q++;
    } else if (*q == 'L') {
      len = 'D';
      q++;
    }
    char conv = *q;
    // This test must come before the strchr lookup below, which would match a zero conv with the
    // terminator of its own list.
    if (conv == '\0') {
      sink->Append(pct);
      return;
    }
    p = q + 1;
    // At most a percent sign, seven flags, an added '-', a four-digit width and a five-character
    // precision come together here. That is 18 of 32 bytes, which leaves room for modifier,
    // conversion and terminator.
    if (width >= 0)
      sl += static_cast<size_t>(snprintf(fmtbuf + sl, sizeof fmtbuf - sl, "%ld", width));
    if (precision >= 0)
      sl += static_cast<size_t>(snprintf(fmtbuf + sl, sizeof fmtbuf - sl, ".%ld", precision));
    bool known = strchr("diouxXcspneEfFgGaA", conv) != nullptr;
    // The conversion is written as it stands and takes no argument itself, though a '*' in it may
    // have taken one. In "%k%d" the %d still gets the first argument.
    if (!known || missing || next >= nargs) {
      sink->Append(pct, static_cast<size_t>(p - pct));
      continue;
    }
    const MessageArg& a = args[next++];
    auto finish = [&](const char* mod, char c) {
      size_t k = sl;
      for (const char* m = mod; *m != '\0' && k < sizeof fmtbuf - 2; m++) fmtbuf[k++] = *m;
      fmtbuf[k++] = c;
      fmtbuf[k] = '\0';
      return fmtbuf;
    };
    switch (conv) {
      case 'd':
      case 'i': {
        long long v;
        uint64_t w = a.word;
        // Narrows the saved 64-bit word to the size the format names, then prints it as long long:
        // 200 under %hhd becomes -56. The modifiers not listed take the whole word.
        switch (len) {
          case 'H':
            v = static_cast<signed char>(w);
            break;
          case 'h':
            v = static_cast<short>(w);
            break;
          case 0:
            v = static_cast<int>(w);
            break;
          default:
            v = static_cast<long long>(w);
            break;
        }
        if (a.isString) {
          sink->Append(a.text);
        } else {
          sink->Printf(finish("ll", conv), v);
        }
        break;
      }
      case 'o':
      case 'u':
      case 'x':
      case 'X': {
        unsigned long long v;
        uint64_t w = a.word;
        switch (len) {
          case 'H':
            v = static_cast<unsigned char>(w);
            break;
          case 'h':
            v = static_cast<unsigned short>(w);
            break;
          case 0:
            v = static_cast<unsigned>(w);
            break;
          default:
            v = w;
            break;
        }
        if (a.isString) {
          sink->Append(a.text);
        } else {
          sink->Printf(finish("ll", conv), v);
        }
        break;
      }
      case 'c':
        if (a.isString) {
          sink->Append(a.text);
        } else {
          sink->Printf(finish("", 'c'), static_cast<int>(static_cast<unsigned char>(a.word)));
        }
        break;
      case 's':
        if (a.isString) {
          // Flags, width and precision apply here. The text is sure to end within its slot because
          // CollectArgs sets the last byte to zero.
          sink->Printf(finish("", 's'), a.text);
        } else {
          sink->Printf("%#llx", static_cast<unsigned long long>(a.word));
        }
        break;
      case 'p':
        if (a.isString) {
          sink->Append(a.text);
        } else {
          sink->Printf(finish("", 'p'), reinterpret_cast<void*>(static_cast<uintptr_t>(a.word)));
        }
        break;
      case 'n':
        // Never writes through an argument.
        break;
      default: {
        // Floating point: the word's bits as a double (nothing records one).
        double d;
        memcpy(&d, &a.word, sizeof d);
        if (a.isString) {
          sink->Append(a.text);
        } else if (len == 'D') {
          sink->Printf(finish("L", conv), static_cast<long double>(d));
        } else {
          sink->Printf(finish("", conv), d);
        }
        break;
      }
    }
  }
}

}  // namespace internal

}  // namespace fs
}  // namespace vorn
