// Framing of the input stream and the output queue of the chat channel.
#include <gtest/gtest.h>

#include <stdexcept>

#include "quaywire/channels/find_prefix_at_end.hpp"
#include "tests/unit/channels/chat_test_support.hpp"

namespace quaywire::testing {
namespace {

using Events = std::vector<std::string>;

// Each case expects the length of the longest tail of the haystack that is also the start of the
// needle, counting only tails shorter than the needle. A complete needle at the end gives 0, as in
// {"abc\r\n", "\r\n"}, and so does an empty needle.
TEST(FindPrefixAtEnd, PartialTerminatorAtEnd) {
  struct Case {
    std::string_view haystack, needle;
    std::size_t want;
  };
  constexpr Case kCases[] = {{"abc\r", "\r\n", 1}, {"abc", "\r\n", 0},  {"abc\r\n", "\r\n", 0},
                             {"xxEN", "END", 2},   {"xxE", "END", 1},   {"END", "END", 0},
                             {"", "\r\n", 0},      {"\r", "\r\n", 1},   {"abc", "", 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.haystack);
    EXPECT_EQ(find_prefix_at_end(c.haystack, c.needle), c.want);
  }
}

using Framing = ChatPair;

TEST_F(Framing, TwoLinesInOneReceive) {
  chat->set_terminator("\r\n");
  // Both lines arrive in one receive, and each one is handed over as data followed by "found".
  // Nothing is left in the buffer afterwards.
  feed("USER a\r\nPASS b\r\n");
  EXPECT_EQ(chat->events, (Events{"data:USER a", "found", "data:PASS b", "found"}));
  EXPECT_TRUE(chat->ac_in_buffer.empty());
}

TEST_F(Framing, TerminatorSplitAcrossReceives) {
  chat->set_terminator("\r\n");
  // The trailing "\r" might begin "\r\n", so it is held back in ac_in_buffer while "NOOP" is
  // handed over at once.
  feed("NOOP\r");
  EXPECT_EQ(chat->events, (Events{"data:NOOP"}));
  EXPECT_EQ(chat->ac_in_buffer, "\r");
  // "\n" completes the held "\r\n", so "found" is recorded. "LI" has no terminator prefix at its
  // end, so it is handed over without waiting; "ST" follows the same way.
  feed("\nLI");
  feed("ST\r\n");
  EXPECT_EQ(chat->events, (Events{"data:NOOP", "found", "data:LI", "data:ST", "found"}));
  EXPECT_TRUE(chat->ac_in_buffer.empty());
}

TEST_F(Framing, EmptyLineHandsNothingOver) {
  chat->set_terminator("\r\n");
  // A terminator with no bytes before it records "found" with no "data:" event. The trailing "X"
  // cannot begin "END"… here "\r\n", so it is handed over immediately.
  feed("\r\n\r\nX");
  EXPECT_EQ(chat->events, (Events{"found", "found", "data:X"}));
}

TEST_F(Framing, LongTerminatorPrefixKeptUntilComplete) {
  chat->set_terminator("END");
  // "E" and then "EN" are both prefixes of "END", so after the second feed nothing new is handed
  // over and the two bytes wait in the buffer.
  feed("abcE");
  feed("N");
  EXPECT_EQ(chat->events, (Events{"data:abc"}));
  EXPECT_EQ(chat->ac_in_buffer, "EN");
  feed("Dz");
  EXPECT_EQ(chat->events, (Events{"data:abc", "found", "data:z"}));
}

TEST_F(Framing, CountTerminatorThenNoFraming) {
  // For a byte-count terminator, the remaining count is stored back as the terminator. After 4 of
  // 10 bytes it reads 6. The next 8 bytes complete it with "567890", record "found" and leave the
  // count at 0, so "12" is handed over unframed.
  chat->set_terminator(std::int64_t{10});
  feed("1234");
  EXPECT_EQ(std::get<std::int64_t>(chat->get_terminator()), 6);
  feed("56789012");
  EXPECT_EQ(chat->events, (Events{"data:1234", "data:567890", "found", "data:12"}));
  EXPECT_EQ(std::get<std::int64_t>(chat->get_terminator()), 0);
}

TEST_F(Framing, TerminatorChangedInsideFoundTerminator) {
  // A header line announces a 3-byte body; the rest of the same receive is framed anew.
  chat->set_terminator("\n");
  // Trace of "len\nabcnext\n": "len\n" switches to a count of 3, and "abc" uses it up. Once used
  // up, the count reads 0 rather than "\n", so the else branch restores "\n" and "next\n" is
  // framed by line.
  chat->on_found = [](Recorder& r) {
    if (r.get_terminator() == async_chat::terminator_type(std::string("\n"))) {
      r.set_terminator(std::int64_t{3});
    } else {
      r.set_terminator("\n");
    }
  };
  feed("len\nabcnext\n");
  EXPECT_EQ(chat->events, (Events{"data:len", "found", "data:abc", "found", "data:next", "found"}));
}

TEST_F(Framing, NoFramingValues) {
  // An empty variant, an empty string and a zero count all turn framing off. The whole receive,
  // terminator bytes included, goes out as one piece.
  for (const async_chat::terminator_type& t :
       {async_chat::terminator_type{}, async_chat::terminator_type{std::string()},
        async_chat::terminator_type{std::int64_t{0}}}) {
    chat->events.clear();
    chat->set_terminator(t);
    feed("a\r\nb");
    EXPECT_EQ(chat->events, (Events{"data:a\r\nb"}));
  }
}

TEST_F(Framing, NegativeCountRefused) {
  chat->set_terminator("\r\n");
  try {
    // A negative count is rejected before it is stored, so the "\r\n" set above stays in force.
    chat->set_terminator(std::int64_t{-1});
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "the number of received bytes must be positive");
  }
  EXPECT_EQ(chat->get_terminator(), async_chat::terminator_type(std::string("\r\n")));
}

TEST_F(Framing, DiscardInsideFoundTerminatorDropsTheRest) {
  chat->set_terminator("\n");
  // Discarding the buffers from inside the hook drops "two\nthree\n" from the same receive, so no
  // further events follow.
  chat->on_found = [](Recorder& r) { r.discard_buffers(); };
  feed("one\ntwo\nthree\n");
  EXPECT_EQ(chat->events, (Events{"data:one", "found"}));
  EXPECT_TRUE(chat->ac_in_buffer.empty());
}

TEST_F(Framing, FailingHookStillConsumesFramedBytes) {
  chat->set_terminator("\n");
  // The exception propagates out of handle_read(). "a\n" was already removed from ac_in_buffer
  // before the hook ran, so only "b\n" remains to be framed.
  chat->on_found = [](Recorder&) { throw std::runtime_error("boom"); };
  EXPECT_THROW(feed("a\nb\n"), std::runtime_error);
  EXPECT_EQ(chat->ac_in_buffer, "b\n");
}

TEST_F(Framing, PeerEndOfStreamCloses) {
  chat->set_terminator("\r\n");
  // With the peer gone, the read sees end of stream. handle_close() then runs exactly once and no
  // data event is recorded.
  peer.close();
  chat->handle_read();
  EXPECT_EQ(chat->closes, 1);
  EXPECT_TRUE(chat->events.empty());
  EXPECT_FALSE(chat->connected);
}

TEST_F(Framing, BaseHooksMustBeOverridden) {
  // A bare async_chat cannot consume framed input, because both hooks throw logic_error. The
  // underscore helpers instead gather pieces into incoming, and _get_data() joins them and empties
  // the list.
  auto plain = async_chat::create();
  try {
    plain->found_terminator();
    FAIL() << "no error";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "must be implemented in subclass");
  }
  EXPECT_THROW(plain->collect_incoming_data("x"), std::logic_error);
  plain->_collect_incoming_data("ab");
  plain->_collect_incoming_data("cd");
  EXPECT_EQ(plain->_get_data(), "abcd");
  EXPECT_TRUE(plain->incoming.empty());
}

// Output queue.

TEST(OutputQueue, PushCutsIntoBufferSizedChunks) {
  // 150000 bytes at the default ac_out_buffer_size of 65536 split into 65536 + 65536 + 18928.
  // After the size drops to 4, a 4-byte push fits one chunk and adds exactly one entry.
  auto chat = async_chat::create();  // not connected: nothing is sent
  chat->push(std::string(150000, 'x'));
  ASSERT_EQ(chat->producer_fifo.size(), 3u);
  const std::size_t sizes[] = {65536, 65536, 18928};
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(std::get<std::string>(chat->producer_fifo[i]).size(), sizes[i]);
  chat->ac_out_buffer_size = 4;
  chat->push("1234");
  EXPECT_EQ(chat->producer_fifo.size(), 4u);
}

using Sending = ChatPair;

// Serves fixed chunks and counts how often it was asked.
class ListProducer : public producer {
 public:
  // more() counts every call, returns the chunks in order, and then returns an empty string for
  // every call after the last chunk.
  explicit ListProducer(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}
  std::string more() override {
    ++asked;
    if (next_ >= chunks_.size()) return {};
    return chunks_[next_++];
  }
  int asked = 0;

 private:
  std::vector<std::string> chunks_;
  std::size_t next_ = 0;
};

TEST_F(Sending, OneSendPerCall) {
  // While connected, each push sends straight away. The queued "c" and "d" show that each
  // initiate_send() sends at most one queue entry.
  chat->push("a");
  chat->push("b");
  EXPECT_EQ(received(), "ab");
  chat->connected = false;
  chat->push("c");
  chat->push("d");
  chat->connected = true;
  chat->initiate_send();
  EXPECT_EQ(received(), "c");
  chat->initiate_send();
  EXPECT_EQ(received(), "d");
}

TEST_F(Sending, ProducerDrainedThenNextEntry) {
  chat->connected = false;
  auto p = std::make_shared<ListProducer>(std::vector<std::string>{"ab"});
  chat->push_with_producer(p);
  chat->push("cd");
  chat->connected = true;
  chat->initiate_send();
  EXPECT_EQ(received(), "ab");
  EXPECT_EQ(p->asked, 1);
  // A producer stays at the head of the queue while it yields bytes. Its empty answer removes it,
  // and the same call goes on to send the next entry.
  chat->initiate_send();  // the producer answers empty, is dropped, then "cd" goes
  EXPECT_EQ(received(), "cd");
  EXPECT_EQ(p->asked, 2);
  EXPECT_TRUE(chat->producer_fifo.empty());
}

TEST_F(Sending, SimpleProducerPieces) {
  // The expected sizes imply a default piece of 512 bytes: 1100 = 512 + 512 + 76. Once exhausted,
  // every call keeps returning an empty string.
  simple_producer p(std::string(1100, 'z'));
  EXPECT_EQ(p.more().size(), 512u);
  EXPECT_EQ(p.more().size(), 512u);
  EXPECT_EQ(p.more().size(), 76u);
  EXPECT_EQ(p.more(), "");
  EXPECT_EQ(p.more(), "");
  simple_producer exact("abcd", 4);
  EXPECT_EQ(exact.more(), "abcd");
  EXPECT_EQ(exact.more(), "");
}

TEST_F(Sending, CloseWhenDoneAfterQueuedData) {
  chat->connected = false;
  chat->push("one");
  chat->push("two");
  // Anything pushed after close_when_done() is never sent. The loop is bounded and stops as soon
  // as the close has run.
  chat->close_when_done();
  chat->push("never");
  chat->connected = true;
  for (int i = 0; i < 10 && chat->connected; ++i) chat->initiate_send();
  EXPECT_EQ(received(), "onetwo");
  EXPECT_EQ(chat->closes, 1);
  EXPECT_EQ(chat->socket.fileno(), -1);
}

TEST_F(Sending, PartialSendKeepsTheRest) {
  int small = 4096;
  // A 4096-byte send buffer makes push()'s immediate send partial, so part of the 200000 bytes
  // stays queued.
  ASSERT_EQ(::setsockopt(chat->socket.fileno(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  const std::string big(200000, 'q');
  chat->push(big);
  std::size_t queued = 0;
  for (const auto& e : chat->producer_fifo) queued += std::get<std::string>(e).size();
  EXPECT_LT(queued, big.size());
  std::string got;
  // Sends alternate with draining the peer so that the small buffer keeps emptying. The
  // 10000-round bound keeps a stall from hanging the test, and the final received() collects the
  // last bytes.
  for (int i = 0; i < 10000 && !chat->producer_fifo.empty(); ++i) {
    chat->initiate_send();
    got += received();
  }
  got += received();
  EXPECT_EQ(got, big);
}

TEST_F(Sending, LostPeerClosesAndReportsNothingSent) {
  peer.close();
  // Sending to a closed peer fails, which runs handle_close() once and clears connected.
  chat->push("lost");
  EXPECT_EQ(chat->closes, 1);
  EXPECT_FALSE(chat->connected);
}

}  // namespace
}  // namespace quaywire::testing
