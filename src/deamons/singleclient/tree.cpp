/*
 * Stores a Tree of named, timestamped nodes as one CBOR record: a two-item array holding a
 * self-describing descriptor map and then the root node's map, with each node's children written
 * as an indefinite-length list. EncodeTree walks the tree with an explicit stack and sends bytes
 * through CborWriter's buffer in pieces of about kWriteChunk. LoadTree feeds a chunked file reader
 * into nlohmann's CBOR SAX parser, and TreeBuilder turns the parser's events back into linked
 * nodes. Neither direction recurses once per folder level, and neither do the destructor or
 * invalidateTree. The reader checks the descriptor before any node and skips the fields it
 * declares that this reader does not know.
 */
#include "deamons/singleclient/tree.h"

#include <cstring>
#include <exception>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/readonly_file.h"

namespace revozad::singleclient {
namespace {

// Field names and kinds of the tree record. Siblings are not a field of
// their own: a node's children are written as one list under SubTreesRoot
// (the first child followed by its Next chain), so that a long sibling list
// is a long CBOR array instead of a deep nesting of records.
constexpr std::string_view kFieldName = "Name";
constexpr std::string_view kFieldModification = "Modification";
constexpr std::string_view kFieldChildren = "SubTreesRoot";
constexpr std::string_view kKindString = "string";
// [seconds, nanoseconds, zone offset in minutes]
constexpr std::string_view kKindTime = "time";
constexpr std::string_view kKindChildren = "[]Tree";

constexpr std::int64_t kNanosPerSecond = 1000000000;
// Zone offsets beyond a day do not exist.
constexpr std::int64_t kMaxZoneMinutes = 24 * 60;
// Output is handed to the file in pieces of about this size.
constexpr std::size_t kWriteChunk = 1 << 20;
// Input is read in pieces of this size.
constexpr std::size_t kReadChunk = 1 << 16;
// Unknown fields of later versions may nest a little; the bound keeps the
// recursive reader's depth small on damaged input.
constexpr std::size_t kMaxSkipDepth = 16;
// The descriptor as written is a map holding a list of two-item lists, which is three levels deep;
// this bound allows one level more.
constexpr std::size_t kMaxDescriptorDepth = 4;

// Moves `p`'s children one at a time onto the front of the work list `head`,
// so that no node is ever released with a child or sibling still attached.
void DetachChildren(Tree& p, std::unique_ptr<Tree>& head) {
  while (p.SubTreesRoot) {
    std::unique_ptr<Tree> c = std::move(p.SubTreesRoot);
    p.SubTreesRoot = std::move(c->Next);
    c->Next = std::move(head);
    head = std::move(c);
  }
}

// ---- writing ----

class CborWriter {
 public:
  explicit CborWriter(platform::WritableFile& out) : out_(out) { buf_.reserve(kWriteChunk + 4096); }

  // Writes a CBOR head. The major type goes in the top three bits. A value below 24 fits in the
  // same byte; larger values use additional info 24 to 27 followed by 1, 2, 4 or 8 big-endian
  // bytes. For example, Head(3, 300) gives 0x79 0x01 0x2C.
  void Head(std::uint8_t major, std::uint64_t value) {
    const std::uint8_t m = static_cast<std::uint8_t>(major << 5);
    if (value < 24) {
      buf_.push_back(static_cast<char>(m | value));
    } else if (value <= 0xff) {
      buf_.push_back(static_cast<char>(m | 24));
      Big(value, 1);
    } else if (value <= 0xffff) {
      buf_.push_back(static_cast<char>(m | 25));
      Big(value, 2);
    } else if (value <= 0xffffffffu) {
      buf_.push_back(static_cast<char>(m | 26));
      Big(value, 4);
    } else {
      buf_.push_back(static_cast<char>(m | 27));
      Big(value, 8);
    }
  }
  // CBOR stores a negative v as major type 1 with -1 - v, so Int(-5) becomes Head(1, 4), the
  // single byte 0x24. Writing -(v + 1) keeps INT64_MIN from overflowing.
  void Int(std::int64_t v) {
    if (v >= 0) {
      Head(0, static_cast<std::uint64_t>(v));
    } else {
      Head(1, static_cast<std::uint64_t>(-(v + 1)));
    }
  }
  void Text(std::string_view s) {
    Head(3, s.size());
    buf_.append(s);
  }
  void Raw(std::string_view bytes) { buf_.append(bytes); }
  void Byte(std::uint8_t b) { buf_.push_back(static_cast<char>(b)); }

  // Called once per node, so a single write can be larger than kWriteChunk by the records appended
  // since the last check.
  Error MaybeFlush() {
    if (buf_.size() < kWriteChunk) return {};
    return Flush();
  }
  // The buffer is cleared even when the write fails; EncodeTree returns that error at once and
  // writes nothing more.
  Error Flush() {
    if (buf_.empty()) return {};
    Error err = out_.Write(buf_);
    buf_.clear();
    return err;
  }

 private:
  void Big(std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) buf_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }

  platform::WritableFile& out_;
  std::string buf_;
};

constexpr std::uint8_t kIndefiniteArray = 0x9f;
constexpr std::uint8_t kBreak = 0xff;

// One node's record; when it has children the record ends with the opened
// children list, which the caller fills and closes.
void EmitNode(CborWriter& w, const Tree& n) {
  // A map's entry count is the number of fields present. Empty names, zero times and missing
  // children are left out, and the reader then keeps the Tree defaults. For example, a named
  // folder with no time gives a map of 2.
  const bool hasName = !n.Name.empty();
  const bool hasTime = !n.Modification.IsZero();
  const bool hasChildren = n.SubTreesRoot != nullptr;
  w.Head(5, static_cast<std::uint64_t>(hasName) + hasTime + hasChildren);
  if (hasName) {
    w.Text(kFieldName);
    w.Text(n.Name);
  }
  if (hasTime) {
    // Floor division, so instants before 1970 keep nanoseconds in [0, 1e9).
    std::int64_t secs = n.Modification.unixNanos / kNanosPerSecond;
    std::int64_t nanos = n.Modification.unixNanos % kNanosPerSecond;
    // Worked example: unixNanos -1 gives secs 0 and nanos -1, which this step turns into secs -1
    // and nanos 999999999. The reader's FinishTime computes -1e9 + 999999999 and gets back -1.
    if (nanos < 0) {
      nanos += kNanosPerSecond;
      secs -= 1;
    }
    w.Text(kFieldModification);
    w.Head(4, 3);
    w.Int(secs);
    w.Int(nanos);
    w.Int(n.Modification.zoneMinutes);
  }
  // The children list is left open here. EncodeTree writes each child after it and closes the list
  // with kBreak.
  if (hasChildren) {
    w.Text(kFieldChildren);
    w.Byte(kIndefiniteArray);
  }
}

// ordered_json keeps "type" before "fields" and keeps the fields in the order listed. Each field
// is a two-item [name, kind] list, which is the shape CheckDescriptor requires.
std::string DescriptorBytes() {
  nlohmann::ordered_json descriptor = nlohmann::ordered_json::object();
  descriptor["type"] = kTreeRecordType;
  descriptor["fields"] = nlohmann::ordered_json::array({
      {kFieldName, kKindString},
      {kFieldModification, kKindTime},
      {kFieldChildren, kKindChildren},
  });
  std::string out;
  nlohmann::ordered_json::to_cbor(descriptor, out);
  return out;
}

// ---- reading ----

// Bytes of a file as an input iterator, read in chunks; nlohmann's iterator
// input adapter compares against a default-constructed end iterator.
class ChunkReader {
 public:
  // Reads the first chunk when constructed. After a read that returns 0 bytes or fails, AtEnd
  // stays true, and once err_ is set Fill reads nothing more, so a failed read looks like the end
  // of input until LoadTree checks error().
  explicit ChunkReader(platform::ReadOnlyFile& file) : file_(file), buf_(kReadChunk) { Fill(); }

  bool AtEnd() const { return pos_ >= len_; }
  // Valid only while AtEnd() is false.
  char Current() const { return buf_[pos_]; }
  void Advance() {
    if (++pos_ >= len_) Fill();
  }
  const Error& error() const { return err_; }

 private:
  void Fill() {
    pos_ = 0;
    len_ = 0;
    if (err_) return;
    Result<std::size_t> n = file_.Read(std::span<char>(buf_.data(), buf_.size()));
    if (!n) {
      err_ = n.error();
      return;
    }
    len_ = *n;
  }

  platform::ReadOnlyFile& file_;
  std::vector<char> buf_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  Error err_;
};

// Every copy shares one ChunkReader, so advancing any copy advances them all. Equality compares
// only whether each side is at the end, which is what a comparison against the default-constructed
// end iterator needs.
class ChunkIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  ChunkIterator() = default;  // the end
  explicit ChunkIterator(ChunkReader* r) : r_(r) {}

  char operator*() const { return r_->Current(); }
  ChunkIterator& operator++() {
    r_->Advance();
    return *this;
  }
  ChunkIterator operator++(int) {
    ChunkIterator copy = *this;
    r_->Advance();
    return copy;
  }
  friend bool operator==(const ChunkIterator& a, const ChunkIterator& b) {
    return a.AtEnd() == b.AtEnd();
  }

 private:
  bool AtEnd() const { return r_ == nullptr || r_->AtEnd(); }
  ChunkReader* r_ = nullptr;
};

using json = nlohmann::json;

// Builds the tree from parse events. Nodes are linked as they open, so the
// only state per level is one frame per open folder record.
class TreeBuilder {
 public:
  // Meaningful only after complete() is true; a failed parse leaves a partly linked tree.
  std::unique_ptr<Tree> TakeRoot() { return std::move(root_); }
  const std::string& error() const { return error_; }
  bool complete() const { return phase_ == Phase::kDone; }

  bool null() { return Scalar("null"); }
  bool boolean(bool) { return Scalar("bool"); }
  bool number_float(json::number_float_t, const json::string_t&) { return Scalar("float"); }
  bool binary(json::binary_t&) { return Scalar("binary"); }

  bool number_integer(json::number_integer_t v) {
    return Integer(static_cast<std::int64_t>(v), true);
  }
  // Values above INT64_MAX are still accepted inside a skipped field. They are refused only where
  // they would be a timestamp part, by the fits flag.
  bool number_unsigned(json::number_unsigned_t v) {
    if (v > static_cast<json::number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      return Integer(0, false);
    }
    return Integer(static_cast<std::int64_t>(v), true);
  }

  // Text is accepted only as the value of Name or of an unknown field, and never while inside a
  // skipped value.
  bool string(json::string_t& s) {
    if (phase_ == Phase::kDescriptor) return Descriptor([&] { return dom_->string(s); });
    if (skipDepth_ > 0) return true;
    if (slot_ == Slot::kUnknown) return EndSlot();
    if (slot_ != Slot::kName) return Fail("unexpected text");
    // A fresh string has exactly the capacity it needs; the parser's own
    // buffer has grown by doubling.
    frames_.back().node->Name = std::string(s.data(), s.size());
    return EndSlot();
  }

  // A key may appear only directly inside a node record, not directly in a children list, and only
  // after the previous field's value has been consumed (slot_ is kNone). The bits 1, 2 and 4
  // record Name, Modification and SubTreesRoot, so that a repeated field is refused.
  bool key(json::string_t& k) {
    if (phase_ == Phase::kDescriptor) return Descriptor([&] { return dom_->key(k); });
    if (skipDepth_ > 0) return true;
    if (frames_.empty() || frames_.back().inChildren || slot_ != Slot::kNone) {
      return Fail("unexpected key");
    }
    Frame& f = frames_.back();
    unsigned bit = 0;
    if (k == kFieldName) {
      slot_ = Slot::kName;
      bit = 1;
    } else if (k == kFieldModification) {
      slot_ = Slot::kTime;
      bit = 2;
    } else if (k == kFieldChildren) {
      slot_ = Slot::kChildren;
      bit = 4;
    } else if (otherFields_.contains(k)) {
      slot_ = Slot::kUnknown;  // a field of another version: skipped
    } else {
      return Fail("value for undeclared field " + k);
    }
    if (bit != 0) {
      if ((f.seen & bit) != 0) return Fail("field " + k + " given twice");
      f.seen |= bit;
    }
    return true;
  }

  // The first map after the outer two-item list is the descriptor, whose events go to the DOM
  // builder. The second map is the root, which gets a frame and no parent link.
  bool start_object(std::size_t n) {
    switch (phase_) {
      case Phase::kDescriptor:
        if (++descDepth_ > kMaxDescriptorDepth) return Fail("descriptor nested too deeply");
        return Descriptor([&] { return dom_->start_object(n); });
      case Phase::kExpectDescriptor:
        phase_ = Phase::kDescriptor;
        descDepth_ = 1;
        dom_.emplace(descriptor_, false);
        return dom_->start_object(n);
      case Phase::kExpectRoot:
        phase_ = Phase::kNodes;
        root_ = std::make_unique<Tree>();
        frames_.push_back(Frame{root_.get()});
        return true;
      case Phase::kNodes:
        break;
      default:
        return Fail("unexpected record");
    }
    // In the node phase, a map either belongs to a skipped value or must be a child record inside
    // an open children list. The child is linked after lastChild, so siblings keep their order in
    // the file.
    if (skipDepth_ > 0) return Skip();
    if (slot_ == Slot::kUnknown) return Skip();
    if (frames_.empty() || !frames_.back().inChildren) return Fail("unexpected record");
    if (frames_.size() > kMaxTreeDepth) return Fail("folders nested too deeply");
    Frame& parent = frames_.back();
    auto child = std::make_unique<Tree>();
    Tree* raw = child.get();
    if (parent.lastChild == nullptr) {
      parent.node->SubTreesRoot = std::move(child);
    } else {
      parent.lastChild->Next = std::move(child);
    }
    parent.lastChild = raw;
    frames_.push_back(Frame{raw});
    return true;
  }

  // When the descriptor map closes at depth 0, the descriptor is checked. When the root record
  // closes, the frames are empty and only the end of the outer list may follow.
  bool end_object() {
    if (phase_ == Phase::kDescriptor) {
      if (!dom_->end_object()) return false;
      if (--descDepth_ == 0) return CheckDescriptor();
      return true;
    }
    if (skipDepth_ > 0) return Unskip();
    if (frames_.empty() || slot_ != Slot::kNone) return Fail("unexpected end of record");
    frames_.pop_back();
    if (frames_.empty()) phase_ = Phase::kExpectEnd;
    return true;
  }

  // The outer list must declare 2 items, as the writer's 0x82 head does. The length of a children
  // list is not checked, because the writer leaves it indefinite.
  bool start_array(std::size_t n) {
    switch (phase_) {
      case Phase::kStart:
        if (n != 2) return Fail("record is not a descriptor and a value");
        phase_ = Phase::kExpectDescriptor;
        return true;
      case Phase::kDescriptor:
        if (++descDepth_ > kMaxDescriptorDepth) return Fail("descriptor nested too deeply");
        return Descriptor([&] { return dom_->start_array(n); });
      case Phase::kNodes:
        break;
      default:
        return Fail("unexpected list");
    }
    if (skipDepth_ > 0) return Skip();
    switch (slot_) {
      case Slot::kTime:
        if (n != 3) return Fail("malformed timestamp");
        slot_ = Slot::kTimeParts;
        timeIndex_ = 0;
        return true;
      case Slot::kChildren:
        frames_.back().inChildren = true;
        slot_ = Slot::kNone;
        return true;
      case Slot::kUnknown:
        return Skip();
      default:
        return Fail("unexpected list");
    }
  }

  // Closing the outer list after the root is the only way to reach kDone; a truncated file
  // therefore ends without complete() and is reported as an incomplete record.
  bool end_array() {
    switch (phase_) {
      case Phase::kDescriptor:
        --descDepth_;
        return dom_->end_array();
      case Phase::kExpectEnd:
        phase_ = Phase::kDone;
        return true;
      case Phase::kNodes:
        break;
      default:
        return Fail("unexpected end of list");
    }
    if (skipDepth_ > 0) return Unskip();
    if (slot_ == Slot::kTimeParts) {
      // A timestamp needs exactly three integers: seconds, nanoseconds and zone minutes.
      if (timeIndex_ != 3) return Fail("malformed timestamp");
      return FinishTime();
    }
    if (frames_.empty() || !frames_.back().inChildren || slot_ != Slot::kNone) {
      return Fail("unexpected end of list");
    }
    frames_.back().inChildren = false;
    return true;
  }

  template <typename Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    return Fail(ex.what());
  }

 private:
  // The phases run in order: kStart (outer list), kExpectDescriptor, kDescriptor (events forwarded
  // to dom_), kExpectRoot, kNodes, kExpectEnd (after the root record closes) and kDone (after the
  // outer list closes).
  enum class Phase {
    kStart,
    kExpectDescriptor,
    kDescriptor,
    kExpectRoot,
    kNodes,
    kExpectEnd,
    kDone
  };
  // Records what the last key announced. kTimeParts covers the three integers inside the timestamp
  // list.
  enum class Slot { kNone, kName, kTime, kTimeParts, kChildren, kUnknown };

  // One frame per open node record. lastChild makes each append constant-time, and inChildren is
  // true between the start and the end of this node's children list.
  struct Frame {
    Tree* node;
    Tree* lastChild = nullptr;
    bool inChildren = false;
    unsigned seen = 0;  // fields met, to refuse duplicates
  };

  // Keeps only the first reason. Returning false makes the SAX parser stop.
  bool Fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
    return false;
  }

  template <typename F>
  bool Descriptor(F&& f) {
    if (!f()) return Fail("malformed descriptor");
    return true;
  }

  // In the node phase, null, bool, float and binary values are allowed only as the whole value of
  // an unknown field, or somewhere inside a skipped value.
  bool Scalar(const char* what) {
    if (phase_ == Phase::kDescriptor)
      return Fail(std::string("unexpected ") + what + " in descriptor");
    if (phase_ != Phase::kNodes) return Fail(std::string("unexpected ") + what);
    if (skipDepth_ > 0) return true;
    if (slot_ == Slot::kUnknown) return EndSlot();
    return Fail(std::string("unexpected ") + what);
  }

  bool Integer(std::int64_t v, bool fits) {
    if (phase_ == Phase::kDescriptor) return Fail("unexpected number in descriptor");
    if (phase_ != Phase::kNodes) return Fail("unexpected number");
    if (skipDepth_ > 0) return true;
    if (slot_ == Slot::kUnknown) return EndSlot();
    if (slot_ != Slot::kTimeParts || timeIndex_ >= 3) return Fail("unexpected number");
    if (!fits) return Fail("timestamp out of range");
    timeParts_[timeIndex_++] = v;
    return true;
  }

  // Worked example: secs -1, nanos 999999999 and zone 0 give total -1. A secs value whose
  // nanosecond product does not fit in int64 (beyond about 9.2e9 seconds) is refused instead of
  // wrapping around.
  bool FinishTime() {
    const std::int64_t secs = timeParts_[0], nanos = timeParts_[1], zone = timeParts_[2];
    if (nanos < 0 || nanos >= kNanosPerSecond || zone < -kMaxZoneMinutes ||
        zone > kMaxZoneMinutes) {
      return Fail("timestamp out of range");
    }
    std::int64_t total = 0;
    if (__builtin_mul_overflow(secs, kNanosPerSecond, &total) ||
        __builtin_add_overflow(total, nanos, &total)) {
      return Fail("timestamp out of range");
    }
    frames_.back().node->Modification = Timestamp{total, static_cast<std::int16_t>(zone), true};
    return EndSlot();
  }

  bool EndSlot() {
    slot_ = Slot::kNone;
    return true;
  }

  // skipDepth_ counts the lists and maps open inside an unknown field's value. When Unskip brings
  // it back to 0, that field's slot ends.
  bool Skip() {
    if (++skipDepth_ > kMaxSkipDepth) return Fail("unknown field nested too deeply");
    return true;
  }
  bool Unskip() {
    if (--skipDepth_ == 0) slot_ = Slot::kNone;
    return true;
  }

  // The descriptor must name this record type, and the fields this reader
  // knows must keep their kinds; other fields are remembered for skipping.
  bool CheckDescriptor() {
    // The DOM builder is no longer needed once the descriptor map has closed, and the next map
    // must be the root whatever the checks below decide.
    dom_.reset();
    phase_ = Phase::kExpectRoot;
    const json& d = descriptor_;
    if (!d.is_object()) return Fail("record descriptor is not a map");
    auto type = d.find("type");
    if (type == d.end() || !type->is_string()) return Fail("record descriptor has no type");
    if (type->get_ref<const std::string&>() != kTreeRecordType) {
      return Fail("record of type \"" + type->get<std::string>() + "\" where \"Tree\" is expected");
    }
    auto fields = d.find("fields");
    if (fields == d.end() || !fields->is_array())
      return Fail("record descriptor has no field list");
    for (const json& f : *fields) {
      if (!f.is_array() || f.size() != 2 || !f[0].is_string() || !f[1].is_string()) {
        return Fail("record descriptor has a malformed field");
      }
      const std::string& name = f[0].get_ref<const std::string&>();
      const std::string& kind = f[1].get_ref<const std::string&>();
      std::string_view want;
      if (name == kFieldName) want = kKindString;
      if (name == kFieldModification) want = kKindTime;
      if (name == kFieldChildren) want = kKindChildren;
      // A name this reader does not know leaves want empty. It is remembered so that key() skips
      // its values instead of refusing them as undeclared.
      if (want.empty()) {
        otherFields_.insert(name);
      } else if (kind != want) {
        return Fail("record field " + name + " has kind " + kind + " instead of " +
                    std::string(want));
      }
    }
    // The descriptor is not read again, so its memory is released before the nodes are parsed.
    descriptor_ = json();
    return true;
  }

  Phase phase_ = Phase::kStart;
  Slot slot_ = Slot::kNone;
  std::unique_ptr<Tree> root_;
  std::vector<Frame> frames_;
  std::size_t skipDepth_ = 0;
  int timeIndex_ = 0;
  std::int64_t timeParts_[3] = {0, 0, 0};

  json descriptor_;
  // nlohmann's DOM-building SAX handler that fills descriptor_. Its second argument, false, makes
  // it report errors by return value instead of throwing.
  std::optional<nlohmann::detail::json_sax_dom_parser<json>> dom_;
  std::size_t descDepth_ = 0;
  std::set<std::string, std::less<>> otherFields_;

  std::string error_;
};

}  // namespace

// Example with SmallTree: the root's children are put on the work list as sub, then a.txt. Taking
// sub moves b.txt onto the list, and then b.txt and a.txt are taken. Each node is released with no
// child or sibling attached, so a long chain or a deep nesting never recurses through destructors.
Tree::~Tree() {
  std::unique_ptr<Tree> head = std::move(Next);
  DetachChildren(*this, head);
  while (head) {
    std::unique_ptr<Tree> p = std::move(head);
    head = std::move(p->Next);
    DetachChildren(*p, head);
    // p goes here with no links left, so its own destructor does no work.
  }
}

// The walk starts at this node, so this node's own Next chain is zeroed as well as its
// descendants. Nodes are visited in pre-order, and a null entry means that level has been
// finished.
void Tree::invalidateTree() {
  // One entry per open folder level: the next node to visit on that level.
  std::vector<Tree*> stack{this};
  while (!stack.empty()) {
    Tree* n = stack.back();
    if (n == nullptr) {
      stack.pop_back();
      continue;
    }
    stack.back() = n->Next.get();
    n->Modification = Timestamp{};
    if (n->SubTreesRoot) stack.push_back(n->SubTreesRoot.get());
  }
}

// The stack holds, for each open children list, the next node to write; a null entry means that
// list is done, and kBreak closes it. With SmallTree the bytes are 0x82, the descriptor, the root
// map (3 entries, list opened), a.txt, sub (list opened), b.txt, then kBreak twice. Exceptions
// thrown while encoding are returned as an Error.
Error EncodeTree(const Tree& root, platform::WritableFile& out) {
  try {
    CborWriter w(out);
    w.Byte(0x82);  // [descriptor, root]
    w.Raw(DescriptorBytes());
    EmitNode(w, root);
    // One entry per open children list: the next node to write in it.
    std::vector<const Tree*> stack;
    if (root.SubTreesRoot) stack.push_back(root.SubTreesRoot.get());
    while (!stack.empty()) {
      const Tree* n = stack.back();
      if (n == nullptr) {
        w.Byte(kBreak);
        stack.pop_back();
        continue;
      }
      stack.back() = n->Next.get();
      EmitNode(w, *n);
      if (n->SubTreesRoot) stack.push_back(n->SubTreesRoot.get());
      if (Error err = w.MaybeFlush()) return err;
    }
    return w.Flush();
  } catch (const std::exception& ex) {
    return Error::Format("encoding tree: {}", ex.what());
  }
}

// strict parsing makes bytes after the record an error. The reader's error is checked before the
// parse result, so a failed read is reported as itself and not as a truncated record.
Result<std::unique_ptr<Tree>> LoadTree(const std::string& filePath) {
  Result<std::unique_ptr<platform::ReadOnlyFile>> file = platform::OpenReadOnly(filePath);
  if (!file) return Unexpected(file.error());
  try {
    ChunkReader reader(**file);
    TreeBuilder builder;
    const bool ok = json::sax_parse(ChunkIterator(&reader), ChunkIterator(), &builder,
                                    json::input_format_t::cbor, /*strict=*/true);
    if (reader.error()) return Unexpected(reader.error());
    if (!ok || !builder.complete()) {
      return Unexpected(Error::Format(
          "not a tree file: {}", builder.error().empty() ? "incomplete record" : builder.error()));
    }
    return builder.TakeRoot();
  } catch (const std::exception& ex) {
    return Unexpected(Error::Format("not a tree file: {}", ex.what()));
  }
}

}  // namespace revozad::singleclient
