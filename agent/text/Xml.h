#pragma once
// The agent's XML element tree and document, loaded from text or binary XML
// and saved in either form.
#include "agent/core/String.h"
#include "agent/text/Stream.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace Processor {

// The storage of one loaded tree: nodes, their lists and long texts are laid
// out in a few large blocks that are released together.
class XmlArena {
public:
  XmlArena() = default;
  XmlArena(const XmlArena&) = delete;
  XmlArena& operator=(const XmlArena&) = delete;
  ~XmlArena() { clear(); }

  void* allocate(size_t bytes, size_t align) {
    auto p = (reinterpret_cast<uintptr_t>(cursor_) + (align - 1)) & ~static_cast<uintptr_t>(align - 1);
    if (p + bytes > reinterpret_cast<uintptr_t>(end_)) return allocateSlow(bytes, align);
    cursor_ = reinterpret_cast<char*>(p + bytes);
    return reinterpret_cast<void*>(p);
  }
  template <class T>
  T* allocateArray(size_t count) {
    return static_cast<T*>(allocate(sizeof(T) * count, alignof(T)));
  }
  // Releases every block; what was built in them must be destroyed first.
  void clear();
  // The same, but the blocks are kept for what is built next (a document
  // loaded again takes the room of the last tree).
  void reset();
  // Bytes held in blocks.
  size_t reserved() const { return reserved_; }

private:
  void* allocateSlow(size_t bytes, size_t align);
  struct Block {
    Block* next;
    size_t size;
  };
  void use(Block* block);
  Block* blocks_ = nullptr;
  Block* spare_ = nullptr;
  char* cursor_ = nullptr;
  char* end_ = nullptr;
  size_t reserved_ = 0;
};

// A list with the interface of a vector whose storage is either a block of
// an arena, laid out once when a tree is loaded, or its own heap block once
// it is changed.
template <class T>
class XmlList {
public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;

  XmlList() = default;
  XmlList(const XmlList& other) { assign(other.begin(), other.end()); }
  XmlList& operator=(const XmlList& other) {
    if (this != &other) {
      XmlList copy(other);
      swap(copy);
    }
    return *this;
  }
  ~XmlList() { release(); }

  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T& front() { return data_[0]; }
  const T& front() const { return data_[0]; }
  T& back() { return data_[size_ - 1]; }
  const T& back() const { return data_[size_ - 1]; }

  void reserve(size_t n) {
    if (n > capacity()) regrow(n);
  }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (size_ == capacity()) regrow(size_ == 0 ? 1 : size_ * 2);
    T* p = new (data_ + size_) T(std::forward<Args>(args)...);
    ++size_;
    return *p;
  }
  void push_back(const T& value) { emplace_back(value); }
  void push_back(T&& value) { emplace_back(std::move(value)); }
  T* insert(const T* position, T value) {
    size_t at = static_cast<size_t>(position - data_);
    emplace_back(std::move(value));
    for (size_t i = size_ - 1; i > at; --i) std::swap(data_[i], data_[i - 1]);
    return data_ + at;
  }
  T* erase(const T* position) {
    size_t at = static_cast<size_t>(position - data_);
    for (size_t i = at; i + 1 < size_; ++i) std::swap(data_[i], data_[i + 1]);
    data_[size_ - 1].~T();
    --size_;
    return data_ + at;
  }
  void clear() {
    for (size_t i = 0; i < size_; ++i) data_[i].~T();
    size_ = 0;
  }
  void swap(XmlList& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(owned_, other.owned_);
  }
  bool operator==(const XmlList& other) const {
    if (size_ != other.size_) return false;
    for (size_t i = 0; i < size_; ++i)
      if (!(data_[i] == other.data_[i])) return false;
    return true;
  }
  bool operator!=(const XmlList& other) const { return !(*this == other); }

  // Takes `count` elements built in place at `data`, storage it does not
  // release (an arena's); the list must be empty.
  void adopt(T* data, size_t count) {
    release();
    data_ = data;
    size_ = static_cast<uint32_t>(count);
    owned_ = 0;
  }

private:
  size_t capacity() const { return owned_ ? owned_ : size_; }
  template <class It>
  void assign(It first, It last) {
    reserve(static_cast<size_t>(last - first));
    for (; first != last; ++first) emplace_back(*first);
  }
  void regrow(size_t n) {
    T* fresh = static_cast<T*>(::operator new(sizeof(T) * n));
    for (size_t i = 0; i < size_; ++i) {
      new (fresh + i) T(std::move(data_[i]));
      data_[i].~T();
    }
    if (owned_) ::operator delete(data_);
    data_ = fresh;
    owned_ = static_cast<uint32_t>(n);
  }
  void release() {
    clear();
    if (owned_) ::operator delete(data_);
    data_ = nullptr;
    owned_ = 0;
  }

  T* data_ = nullptr;
  uint32_t size_ = 0;
  // The capacity of a heap block of its own; 0 for none or arena storage.
  uint32_t owned_ = 0;
};

// A text of the tree: a text segment or an attribute value. A loaded tree's
// texts are laid out in its arena and read in place; a text that is set is
// a copy of its own. It reads like a String and converts to one.
class XmlText {
public:
  XmlText() = default;
  explicit XmlText(const String& text) { assign(text.getBuffer(), text.length()); }
  XmlText(const char16_t* units, int32_t length) { assign(units, length); }
  XmlText(const XmlText& other) { assign(other.data_, static_cast<int32_t>(other.length_)); }
  XmlText(XmlText&& other) noexcept : data_(other.data_), length_(other.length_), owned_(other.owned_) {
    other.data_ = nullptr;
    other.length_ = 0;
    other.owned_ = false;
  }
  XmlText& operator=(const XmlText& other) {
    if (this != &other) {
      XmlText copy(other);
      swap(copy);
    }
    return *this;
  }
  XmlText& operator=(XmlText&& other) noexcept {
    XmlText moved(std::move(other));
    swap(moved);
    return *this;
  }
  XmlText& operator=(const String& text) {
    XmlText copy(text);
    swap(copy);
    return *this;
  }
  ~XmlText() {
    if (owned_) delete[] data_;
  }
  // Reads units laid out elsewhere (an arena) for as long as they live.
  static XmlText inPlace(const char16_t* units, size_t length) {
    XmlText t;
    t.data_ = units;
    t.length_ = static_cast<uint32_t>(length);
    return t;
  }

  operator String() const { return str(); }
  String str() const { return length_ ? String(data_, static_cast<int32_t>(length_)) : String(); }
  const char16_t* getBuffer() const { return length_ ? data_ : u""; }
  int32_t length() const { return static_cast<int32_t>(length_); }
  bool isEmpty() const { return length_ == 0; }
  char16_t operator[](int32_t i) const { return data_[i]; }
  // 0xFFFF past the end, as String's.
  char16_t charAt(int32_t i) const { return i >= 0 && static_cast<uint32_t>(i) < length_ ? data_[i] : char16_t(0xFFFF); }
  int32_t indexOf(char16_t unit) const {
    for (uint32_t i = 0; i < length_; ++i)
      if (data_[i] == unit) return static_cast<int32_t>(i);
    return -1;
  }
  std::string toUtf8() const { return str().toUtf8(); }
  std::string narrow() const {
    std::string out(length_, '\0');
    for (uint32_t i = 0; i < length_; ++i) out[i] = static_cast<char>(data_[i] & 0xFF);
    return out;
  }
  void append(const char16_t* units, int32_t length);
  void append(const XmlText& other) { append(other.getBuffer(), other.length()); }
  void append(const String& other) { append(other.getBuffer(), other.length()); }
  void remove() { *this = XmlText(); }

  bool operator==(const XmlText& other) const {
    return length_ == other.length_ && (length_ == 0 || std::memcmp(data_, other.data_, length_ * sizeof(char16_t)) == 0);
  }
  bool operator==(const String& other) const {
    return other.length() == length() && (length_ == 0 || std::memcmp(data_, other.getBuffer(), length_ * sizeof(char16_t)) == 0);
  }
  bool operator==(const char16_t* other) const;
  // Narrow texts are widened byte by byte, as String's are.
  bool operator==(const char* other) const;
  void swap(XmlText& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(length_, other.length_);
    std::swap(owned_, other.owned_);
  }

private:
  void assign(const char16_t* units, int32_t length);
  const char16_t* data_ = nullptr;
  uint32_t length_ = 0;
  bool owned_ = false;
};

struct XmlAttribute {
  std::string first;
  XmlText second;
  bool operator==(const XmlAttribute& other) const { return first == other.first && second == other.second; }
};

// The attributes of an element as a map from name to value, kept in
// ascending byte-wise name order in one flat list.
class XmlAttributes {
public:
  using iterator = XmlAttribute*;
  using const_iterator = const XmlAttribute*;

  iterator begin() { return list_.begin(); }
  iterator end() { return list_.end(); }
  const_iterator begin() const { return list_.begin(); }
  const_iterator end() const { return list_.end(); }
  size_t size() const { return list_.size(); }
  bool empty() const { return list_.empty(); }

  iterator find(std::string_view name) {
    iterator it = lowerBound(name);
    return it != end() && it->first == name ? it : end();
  }
  const_iterator find(std::string_view name) const { return const_cast<XmlAttributes*>(this)->find(name); }
  size_t count(std::string_view name) const { return find(name) != end() ? 1 : 0; }
  // Inserts an empty value when the name is new.
  XmlText& operator[](std::string_view name) { return emplace(name, XmlText()).first->second; }
  // Keeps the value there is.
  std::pair<iterator, bool> emplace(std::string_view name, XmlText value) {
    iterator it = lowerBound(name);
    if (it != end() && it->first == name) return {it, false};
    return {list_.insert(it, XmlAttribute{std::string(name), std::move(value)}), true};
  }
  std::pair<iterator, bool> emplace(std::string_view name, const String& value) { return emplace(name, XmlText(value)); }
  iterator emplace_hint(const_iterator, std::string_view name, const String& value) {
    return emplace(name, value).first;
  }
  size_t erase(std::string_view name) {
    iterator it = find(name);
    if (it == end()) return 0;
    list_.erase(it);
    return 1;
  }
  bool operator==(const XmlAttributes& other) const { return list_ == other.list_; }
  bool operator!=(const XmlAttributes& other) const { return !(list_ == other.list_); }

  // For the readers: `count` attributes built in place, in name order.
  void adopt(XmlAttribute* data, size_t count) { list_.adopt(data, count); }

private:
  iterator lowerBound(std::string_view name) {
    iterator it = begin();
    while (it != end() && std::string_view(it->first) < name) ++it;
    return it;
  }
  XmlList<XmlAttribute> list_;
};

class XmlNode {
public:
  explicit XmlNode(std::string name);
  XmlNode(const XmlNode& other);
  XmlNode& operator=(const XmlNode&) = delete;
  ~XmlNode();
  // A node of a loaded tree lives in its document's arena: deleting it
  // destroys it and leaves the storage to the arena.
  void operator delete(XmlNode* node, std::destroying_delete_t);

  std::string name;
  XmlAttributes attributes;
  XmlList<XmlNode*> children;
  XmlList<XmlText> texts;
  XmlNode* parent = nullptr;

  XmlNode* findChild(const std::string& childName) const;
  String getAttribute(const std::string& attribute, const String& defaultValue) const;
  std::string getAttributeNarrow(const std::string& attribute, const std::string& defaultValue) const;
  // Decimal digits only: a sign or no digit gives 0, an overflow 0xFFFFFFFF.
  uint32_t getAttributeUInt(const std::string& attribute, uint32_t defaultValue) const;
  // Position k is an index into `texts`; k == texts.size() appends.
  void insertChild(size_t k, XmlNode* child);
  void appendChild(XmlNode* child) { insertChild(texts.size(), child); }
  // The caller owns the child afterwards. A child of a loaded tree still
  // lives only until the document it was loaded into loads again or ends.
  bool removeChild(XmlNode* child);
  // Segment 0 as Base64; null when it is not valid Base64.
  std::unique_ptr<MemoryFile> decodeBase64Text() const;
  void setBase64Text(i_file& stream);

private:
  friend class XmlTreeBuilder;
  struct InArena {};
  // Built by the readers: the lists are laid out when the element ends.
  XmlNode(std::string_view name, InArena) : name(name), inArena_(true) {}
  bool inArena_ = false;
};

// Structural equality: names, attributes, texts and children.
bool sameTree(const XmlNode* a, const XmlNode* b);

enum XmlSaveFlags : uint32_t {
  kXmlIndent = 1,
  kXmlByteOrderMark = 2,
  kXmlNoDeclaration = 4,
  kXmlBinary = 8,
};

class XmlDocument {
public:
  XmlDocument() = default;
  XmlDocument(const XmlDocument& other);
  XmlDocument& operator=(const XmlDocument&) = delete;
  ~XmlDocument() { delete root; }

  // Text XML or binary XML, told apart by the first bytes. Line and column
  // are 1-based; on failure they give where reading stopped and the
  // document is left empty.
  bool load(i_file& stream, int32_t& line, int32_t& column);
  void save(o_file& stream, uint32_t flags) const;
  void setRoot(XmlNode* node) {
    delete root;
    root = node;
  }

  XmlNode* root = nullptr;

private:
  // Where a loaded tree lives; the destructor's body deletes the tree first.
  XmlArena arena_;
};

// Deeper documents are refused by both readers.
constexpr int kXmlMaxDepth = 256;

} // namespace Processor
