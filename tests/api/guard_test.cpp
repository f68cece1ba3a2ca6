// SPDX-License-Identifier: MIT
// Caller buffers that end right at an inaccessible page: a call that wrote
// one byte more than it may (or read one byte more of an input) would crash
// the test. The daemon fills every field to its edge, without terminators.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "client_fixture.h"

namespace tavo_test {
namespace {

// n bytes that end where a PROT_NONE page begins.
class Guarded {
 public:
  explicit Guarded(std::size_t n) : n_(n) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    span_ = (n + page - 1) / page * page + page;
    void *m = ::mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw std::runtime_error("mmap");
    base_ = static_cast<unsigned char *>(m);
    if (::mprotect(base_ + span_ - page, page, PROT_NONE) != 0)
      throw std::runtime_error("mprotect");
    data_ = base_ + span_ - page - n;
    std::memset(data_, 0x5a, n);
  }
  ~Guarded() { ::munmap(base_, span_); }
  Guarded(const Guarded &) = delete;
  Guarded &operator=(const Guarded &) = delete;

  template <typename T>
  T *as() {
    return reinterpret_cast<T *>(data_);
  }
  std::size_t size() const { return n_; }

 private:
  std::size_t n_, span_ = 0;
  unsigned char *base_ = nullptr;
  unsigned char *data_ = nullptr;
};

class GuardTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    if (IsSkipped()) return;
    init();
  }
  void answer(const Frame &f) { daemon_->push(Answer::frame_of(f)); }
};

TEST_F(GuardTest, OutputsEndWhereTheyMay) {
  // Node name: 35 bytes from a full field without a NUL.
  answer(Frame::response(TAVO_API_GET_NODE_NAME).fill(4, 'N', 35));
  Guarded name(TAVO_NAME_LEN);
  EXPECT_EQ(TAVO_get_node_name(1, name.as<char>(), 0), TAVO_STATUS_SUCCESS);
  EXPECT_EQ(name.as<char>()[34], '\0');

  // Property value: len bytes, for small and large len.
  for (int len : {1, 4, 256}) {
    answer(Frame::response(TAVO_API_GET_PROPERTY_VAL).fill(8, 'v', 256));
    Guarded val(static_cast<std::size_t>(len));
    EXPECT_EQ(TAVO_get_property_val(1, 2, val.as<char>(), len), TAVO_STATUS_SUCCESS);
    EXPECT_EQ(val.as<char>()[len - 1], '\0');
  }

  // Last status: exactly 600 bytes.
  answer(Frame::response(TAVO_API_GET_LAST_STATUS).fill(12, 'S', 600));
  Guarded text(TAVO_STATUS_STRING_LEN);
  TAVO_status_t code;
  EXPECT_EQ(TAVO_get_last_status(&code, text.as<char>()), TAVO_STATUS_SUCCESS);

  // Arrays of their documented sizes, with counts beyond them.
  answer(Frame::response(TAVO_API_GET_CHILD_TAGS).be32(4288, 0xffffffffu));
  Guarded ctags(TAVO_MAX_CHILD_TAGS * sizeof(node_tag_t));
  unsigned count;
  EXPECT_EQ(TAVO_get_child_tags(1, ctags.as<node_tag_t>(), &count, 0), TAVO_STATUS_SUCCESS);

  answer(Frame::response(TAVO_API_GET_VALID_INSTANCES).be32(8, 0x7fffffff));
  Guarded instances(TAVO_MAX_INSTANCES * sizeof(int));
  int icount;
  EXPECT_EQ(TAVO_get_valid_instances(1, const_cast<char *>("x"), instances.as<int>(), &icount),
            TAVO_STATUS_SUCCESS);

  answer(Frame::response(TAVO_API_DO_ACTION));
  Guarded new_tags(TAVO_MAX_NEW_TAGS * sizeof(node_tag_t));
  char rows[TAVO_MAX_PARAMS][TAVO_VALUE_LEN] = {};
  EXPECT_EQ(TAVO_do_action(1, 2, rows, new_tags.as<node_tag_t>()), TAVO_STATUS_SUCCESS);

  // Persistent tags: room for as many as the daemon reports.
  answer(Frame::response(TAVO_API_GET_PERSISTENT_NODES).be32(8200, 5));
  Guarded five(5 * sizeof(node_tag_t));
  int pcount = 0;
  EXPECT_EQ(TAVO_get_persistent_nodes(five.as<node_tag_t>(), &pcount), TAVO_STATUS_SUCCESS);
  EXPECT_EQ(pcount, 5);
  answer(Frame::response(TAVO_API_GET_PERSISTENT_NODES).be32(8200, 0xffffffffu));
  Guarded all(TAVO_MAX_PERSISTENT * sizeof(node_tag_t));
  EXPECT_EQ(TAVO_get_persistent_nodes(all.as<node_tag_t>(), &pcount), TAVO_STATUS_SUCCESS);

  // Records: whole, with fields full to their edges.
  answer(Frame::response(TAVO_API_GET_PARAM_INFO).be32(8, 1000).fill(12, 0xff, 11998));
  Guarded params(sizeof(TAVO_param_info));
  EXPECT_EQ(TAVO_get_param_info(1, params.as<TAVO_param_info>()), TAVO_STATUS_SUCCESS);

  answer(Frame::response(TAVO_API_GET_PERSISTENCE_INFO).fill(16, 'p', 1542));
  Guarded pinfo(sizeof(TAVO_persistency_info));
  EXPECT_EQ(TAVO_get_persistence_info(1, pinfo.as<TAVO_persistency_info>()), TAVO_STATUS_SUCCESS);

  Frame desc = Frame::response(TAVO_API_GET_NODE_DESCRIPTION);
  for (int i = 0; i < TAVO_DESC_LEN; ++i) desc.be32(8 + 4 * i, 'D');
  answer(desc);
  Guarded info(sizeof(TAVO_node_info));
  EXPECT_EQ(TAVO_get_node_description(1, info.as<TAVO_node_info>()), TAVO_STATUS_SUCCESS);
}

TEST_F(GuardTest, InputsAreReadNoFurtherThanSent) {
  // Texts without a terminator, ending at the guard: only as much as the
  // field takes is read.
  Guarded name(34);
  std::memset(name.as<char>(), 'n', 34);
  node_tag_t tag;
  EXPECT_EQ(TAVO_get_node_tag(1, name.as<char>(), &tag, 0), TAVO_STATUS_SUCCESS);
  int instances[TAVO_MAX_INSTANCES], count;
  EXPECT_EQ(TAVO_get_valid_instances(1, name.as<char>(), instances, &count), TAVO_STATUS_SUCCESS);

  Guarded val(255);
  std::memset(val.as<char>(), 'v', 255);
  EXPECT_EQ(TAVO_set_property_val(1, 2, val.as<char>(), 255), TAVO_STATUS_SUCCESS);

  Guarded hierarchy(19);
  std::memset(hierarchy.as<char>(), 'h', 19);
  EXPECT_EQ(TAVO_init_hierarchy(hierarchy.as<char>()), TAVO_STATUS_SUCCESS);

  // Six rows of 256 bytes with no NUL anywhere: 255 of each are read.
  Guarded rows(TAVO_MAX_PARAMS * TAVO_VALUE_LEN);
  std::memset(rows.as<char>(), 'r', rows.size());
  EXPECT_EQ(
      TAVO_do_action(1, 2, reinterpret_cast<char(*)[TAVO_VALUE_LEN]>(rows.as<char>()), nullptr),
      TAVO_STATUS_SUCCESS);
}

}  // namespace
}  // namespace tavo_test
