/*
 * Checks the tile encoder and decoder against each other and against outside yardsticks: record
 * bytes written out by hand, zlib and libdeflate. On the encoding side, pictures are painted,
 * encoded and split back into records, so that kind, order and payload can be judged one record at
 * a time. On the decoding side, payloads are mostly put together by hand, which allows faults and
 * stream shapes that the encoder is not asked for. Round trips join the two and compare every
 * pixel byte. Random content comes from fixed seeds, so a failure shows up again with the same
 * data.
 */
#include "tile/tile.h"
#include "tile/frame_test_util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>

namespace vl::tile {
namespace {

using Bytes = std::vector<uint8_t>;

struct Rec {
  int tx, ty;
  uint8_t kind;
  Bytes payload;
};

// Walks the payload by the lengths in its own headers, 9 header bytes at a time. Each announced
// payload must really be there, since its bytes are copied before the position is checked; use it
// on encoder output, not on damaged payloads.
std::vector<Rec> parseRecords(std::span<const uint8_t> b) {
  std::vector<Rec> out;
  size_t pos = 0;
  while (pos + 9 <= b.size()) {
    const uint8_t* h = b.data() + pos;
    // The top byte is widened to unsigned before the shift: as a plain int, a value of 128 or more
    // would move into the sign bit.
    const uint32_t n = h[5] | h[6] << 8 | h[7] << 16 | static_cast<uint32_t>(h[8]) << 24;
    out.push_back({h[0] | h[1] << 8, h[2] | h[3] << 8, h[4], Bytes(h + 9, h + 9 + n)});
    pos += 9 + n;
  }
  // The loop stops when fewer than 9 bytes remain, so stray bytes at the end leave pos short of
  // the size and fail here.
  EXPECT_EQ(pos, b.size());
  return out;
}


// The buffer first gets the worst-case size for this input, so compression always has room, and is
// then cut to the length really written.
Bytes deflate(const Bytes& raw, int level = 1) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(level);
  Bytes out(libdeflate_deflate_compress_bound(c, raw.size()));
  out.resize(libdeflate_deflate_compress(c, raw.data(), raw.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  return out;
}

// How zlib is asked to write a raw DEFLATE stream (window bits negative); split
// makes it close a block in the middle with the given flush (several blocks, an
// empty stored one after a sync flush).
struct ZlibWay {
  const char* name;
  int level, windowBits, memLevel, strategy;
  int split = Z_NO_FLUSH;
};

// Sizes the output up front, so that the finishing call can take all remaining input and end the
// stream in one go. A stream that needed a second call would not return Z_STREAM_END and would
// fail the test.
Bytes zlibDeflate(const Bytes& raw, const ZlibWay& w) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, w.level, Z_DEFLATED, w.windowBits, w.memLevel, w.strategy), Z_OK) << w.name;
  // deflateBound reckons with a single finishing call; the 64 extra bytes leave room for what a
  // flush in the middle adds.
  Bytes out(deflateBound(&zs, raw.size()) + 64);
  zs.next_in = const_cast<uint8_t*>(raw.data());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  // Zero means no split: the first call is skipped and the finishing call gets the whole input.
  const size_t half = w.split == Z_NO_FLUSH ? 0 : raw.size() / 2;
  if (half > 0) {
    zs.avail_in = static_cast<uInt>(half);
    // This is zlib's deflate, not the helper above. The helper hides the global name, but the
    // z_stream argument brings zlib's function back in through argument-dependent lookup, and only
    // that one fits the arguments.
    EXPECT_EQ(deflate(&zs, w.split), Z_OK) << w.name;
  }
  zs.avail_in = static_cast<uInt>(raw.size() - half);
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END) << w.name;
  // total_out counts the output of both calls, so this length is right with or without a split.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Window bits of -15 mean raw DEFLATE with the largest window, so no zlib header or checksum is
// expected. The one spare byte exposes a stream that is too long: one byte over gives a result of
// the wrong length, and more than that never reaches Z_STREAM_END.
Bytes zlibInflate(const Bytes& z, size_t size) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, -15), Z_OK);
  Bytes out(size + 1);
  zs.next_in = const_cast<uint8_t*>(z.data());
  zs.avail_in = static_cast<uInt>(z.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

// A failed encode is recorded as a test failure and gives an empty payload, so the caller runs on.
// An empty result is also the right answer for an empty index list.
Bytes encode(const Frame& f, std::vector<int> idxs) {
  auto r = Encode(f, idxs);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : Bytes{};
}

TEST(Encode, SolidRecordBytes) {
  Frame f(64, 64);
  for (int y = 0; y < 64; y++)
    for (int x = 0; x < 64; x++) setPixel(f, x, y, 0x80402010);
  // setPixel stores the lowest byte first, so 0x80402010 becomes 10 20 40 80. In front stand
  // column 0, row 0, kind 0 and the length 4, all little-endian.
  EXPECT_EQ(encode(f, {0}), (Bytes{0, 0, 0, 0, 0, 4, 0, 0, 0, 0x10, 0x20, 0x40, 0x80}));
}

TEST(Encode, PaletteRecordBytes) {
  // 8 by 2 pixels: ten red, then six blue.
  Frame f(8, 2);
  // Pixels are numbered row by row across the 8-wide picture, so the first colour fills row 0 and
  // two pixels of row 1. Its run of ten crosses the row end without a break.
  for (int p = 0; p < 16; p++) setPixel(f, p % 8, p / 8, p < 10 ? 0xff0000ff : 0xffff0000);
  // The leading 1 is the entry count less one. After the two entries come the runs: (9, 0) for ten
  // pixels and (5, 1) for six. That makes 1 + 8 + 4 = 13 bytes against 64 raw ones, so the palette
  // wins.
  EXPECT_EQ(encode(f, {0}), record(0, 0, KindPalette,
                                   {1, 0xff, 0, 0, 0xff, 0, 0, 0xff, 0xff, 9, 0, 5, 1}));

  // 300 equal pixels are two runs, (255, i) and (43, i).
  Frame g(20, 20);
  // A run holds at most 256 pixels, so 300 split into 256 and 44, stored as 255 and 43. The other
  // 100 pixels give (99, 1).
  for (int p = 0; p < 400; p++) setPixel(g, p % 20, p / 20, p < 300 ? 0x01020304 : 0x05060708);
  EXPECT_EQ(encode(g, {0}), record(0, 0, KindPalette,
                                   {1, 4, 3, 2, 1, 8, 7, 6, 5, 255, 0, 43, 0, 99, 1}));
}

// Palette sizes are 1 + 4 per colour + 2 per run. Neighbouring pixels differ in the cases with
// several colours, so a full tile has 4096 runs, or 8192 bytes. Two pixels of two colours would
// need 1 + 8 + 4 = 13 bytes where the raw pixels take 8, hence deflate despite the tiny palette.
TEST(Encode, KindChoice) {
  struct Case {
    const char* name;
    int w, h;
    int colours;  // pixel p gets colour p % colours
    uint8_t kind;
    // Expected payload length; 0 for deflate, where the length is not compared and the pixels are
    // inflated instead.
    size_t payload;
  } cases[] = {
      {"one colour", 64, 64, 1, KindSolid, 4},
      {"two colours alternating", 64, 64, 2, KindPalette, 1 + 8 + 8192},
      {"256 colours", 64, 64, 256, KindPalette, 1 + 1024 + 8192},
      {"257 colours", 64, 64, 257, KindDeflate, 0},
      {"two pixels, two colours", 2, 1, 2, KindDeflate, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Frame f(c.w, c.h);
    for (int p = 0; p < c.w * c.h; p++) {
      const uint32_t k = static_cast<uint32_t>(p % c.colours);
      // The factor is odd, so different k always differ in the low 24 bits, even where the product
      // for k = 254 and up spills into the alpha byte that is forced to 0xff.
      setPixel(f, p % c.w, p / c.w, 0xff000000 | k * 0x010307);
    }
    auto recs = parseRecords(encode(f, {0}));
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].kind, c.kind);
    if (c.kind == KindDeflate) {
      Bytes raw(static_cast<size_t>(c.w) * c.h * 4);
      size_t got = 0;
      libdeflate_decompressor* d = libdeflate_alloc_decompressor();
      EXPECT_EQ(libdeflate_deflate_decompress(d, recs[0].payload.data(), recs[0].payload.size(), raw.data(),
                                              raw.size(), &got),
                LIBDEFLATE_SUCCESS);
      libdeflate_free_decompressor(d);
      // Each picture here is a single tile, so the tile's bytes and the whole of Pix are the same
      // thing.
      EXPECT_EQ(raw, f.Pix);
    } else {
      EXPECT_EQ(recs[0].payload.size(), c.payload);
    }
  }
}

TEST(Encode, RecordsFollowTheGivenOrder) {
  Frame f(200, 70);  // 4 by 2 tiles
  // With 4 columns, index 7 is column 3 of row 1 and index 5 is column 1 of row 1. The order is
  // not ascending and 5 comes twice: the encoder must neither sort nor drop repeats.
  auto recs = parseRecords(encode(f, {7, 0, 5, 5}));
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(std::make_pair(recs[0].tx, recs[0].ty), std::make_pair(3, 1));
  EXPECT_EQ(std::make_pair(recs[1].tx, recs[1].ty), std::make_pair(0, 0));
  EXPECT_EQ(std::make_pair(recs[2].tx, recs[2].ty), std::make_pair(1, 1));
  EXPECT_TRUE(encode(f, {}).empty());
}

TEST(Encode, RefusesBadIndexesAndFrames) {
  Frame f(100, 100);
  // A 100 by 100 picture has 2 by 2 tiles, so 4 is the first index past the end. In the next check
  // a good index comes first: one bad index refuses the whole call.
  EXPECT_TRUE(Is(Encode(f, std::vector<int>{4}).error(), ErrIndexRange));
  EXPECT_TRUE(Is(Encode(f, std::vector<int>{0, -1}).error(), ErrIndexRange));
  f.Pix.resize(10);
  EXPECT_TRUE(Is(Encode(f, std::vector<int>{0}).error(), ErrFrameSize));
}

// What a tile's kind must be, from its pixels alone.
uint8_t expectedKind(const Bytes& px) {
  // Works out the kind independently of the encoder: it counts distinct colours and greedy runs,
  // then compares the palette size with the raw size.
  std::vector<uint32_t> ids;
  std::set<uint32_t> seen;
  std::vector<uint32_t> order;
  for (size_t i = 0; i < px.size(); i += 4) {
    uint32_t v;
    std::memcpy(&v, &px[i], 4);
    ids.push_back(v);
    seen.insert(v);
  }
  if (seen.size() == 1) return KindSolid;
  if (seen.size() > 256) return KindDeflate;
  size_t runs = 0;
  for (size_t p = 0; p < ids.size();) {
    size_t e = p + 1;
    while (e < ids.size() && e - p < 256 && ids[e] == ids[p]) e++;
    runs++;
    p = e;
  }
  // A palette must be strictly smaller than the raw pixels. The two can never tie, since the left
  // side is odd and the raw size a multiple of 4. Ten pixels of one colour and six of another give
  // 13 against 64, so palette.
  return 1 + 4 * seen.size() + 2 * runs >= px.size() ? KindDeflate : KindPalette;
}

// Paints every tile with one of several kinds of content, encodes a random subset
// of tiles, decodes into a blank frame and checks every byte and rectangle.
TEST(Codec, RandomRoundTrip) {
  std::mt19937 rng(42);
  const std::vector<std::pair<int, int>> sizes = {{1, 1},   {2, 1},   {64, 64},  {65, 64}, {63, 130},
                                                  {128, 1}, {257, 3}, {200, 150}, {130, 65}};
  for (int round = 0; round < 24; round++) {
    // The listed sizes come first, to be sure of one-pixel, one-row and just-past-a-tile pictures;
    // the remaining rounds draw sizes up to 300 by 200.
    auto [w, h] = round < static_cast<int>(sizes.size())
                      ? sizes[round]
                      : std::make_pair(1 + static_cast<int>(rng() % 300), 1 + static_cast<int>(rng() % 200));
    Frame f(w, h);
    const uint32_t alpha = 0xff000000;
    for (int i = 0; i < f.Tiles(); i++) {
      const Rect r = f.TileRect(i);
      const int content = static_cast<int>(rng() % 7);
      // The two zeros belong to noise and long runs, which never reach the modulo below; only
      // contents 0 to 4 divide by their entry.
      const int colours[] = {1, 2, 3, 256, 257, 0, 0};
      const uint32_t base = rng();
      for (int y = r.Y; y < r.Y + r.H; y++) {
        for (int x = r.X; x < r.X + r.W; x++) {
          const int p = (y - r.Y) * r.W + (x - r.X);
          uint32_t v;
          if (content < 5) {
            // Colours cycle with the pixel number. A tile with fewer pixels than the count holds
            // fewer colours, which is why the expected kind is worked out from the pixels and not
            // from content.
            v = base + static_cast<uint32_t>(p % colours[content]) * 0x01010101;
          } else if (content == 5) {
            v = rng();  // noise, alpha included
          } else {
            // About one pixel in a hundred draws an offset from 0 to 3 and the others take 0, so
            // the tile has at most four colours, in long stretches.
            v = alpha | (base + static_cast<uint32_t>(rng() % 300 < 3 ? rng() % 4 : 0));  // long runs
          }
          setPixel(f, x, y, v);
        }
      }
    }
    // Leaves out about a quarter of the tiles. The list is ascending, which the walk with k after
    // decoding relies on.
    std::vector<int> idxs;
    for (int i = 0; i < f.Tiles(); i++)
      if (rng() % 4 != 0) idxs.push_back(i);

    const Bytes payload = encode(f, idxs);
    const auto recs = parseRecords(payload);
    ASSERT_EQ(recs.size(), idxs.size());
    for (size_t k = 0; k < idxs.size(); k++) {
      EXPECT_EQ(recs[k].kind, expectedKind(tileBytes(f, idxs[k]))) << w << "x" << h << " tile " << idxs[k];
    }

    Frame g(w, h);
    auto rects = Decode(g, payload);
    ASSERT_TRUE(rects.ok()) << rects.error().message();
    ASSERT_EQ(rects->size(), idxs.size());
    size_t k = 0;
    for (int i = 0; i < f.Tiles(); i++) {
      const bool listed = k < idxs.size() && idxs[k] == i;
      if (listed) {
        EXPECT_EQ((*rects)[k], f.TileRect(i));
        k++;
      }
      // Tiles that were not sent must still be zero, so a record written to the wrong place shows
      // up even where no listed tile is hurt.
      EXPECT_EQ(tileBytes(g, i), listed ? tileBytes(f, i) : Bytes(tileBytes(f, i).size(), 0))
          << w << "x" << h << " tile " << i;
    }
  }
}

TEST(Encoder, ReusedAndConcurrentEncodersAgree) {
  std::mt19937 rng(3);
  std::vector<Frame> frames;
  std::vector<int> all;
  for (int k = 0; k < 3; k++) {
    Frame f(300, 200);
    for (auto& b : f.Pix) b = static_cast<uint8_t>(rng() % 3 == 0 ? rng() : 0);
    frames.push_back(std::move(f));
  }
  for (int i = 0; i < frames[0].Tiles(); i++) all.push_back(i);
  // The reference payloads are proven first by decoding them back to their pictures; the threads
  // then only need to compare bytes.
  std::vector<Bytes> want;
  for (const Frame& f : frames) {
    Frame g(300, 200);
    Bytes p = encode(f, all);
    ASSERT_TRUE(Decode(g, p).ok());
    ASSERT_EQ(g.Pix, f.Pix);
    want.push_back(std::move(p));
  }

  // The threads only count, and the one assertion comes after the join.
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; t++) {
    threads.emplace_back([&, t] {
      Encoder enc;
      for (int round = 0; round < 4; round++) {
        // In any round the three threads work on three different frames, and each Encoder moves to
        // another frame at every call. Leftovers from an earlier picture in its buffers would
        // change the bytes.
        const size_t k = static_cast<size_t>(t + round) % frames.size();
        auto r = enc.Encode(frames[k], all);
        // The result points into the Encoder's own buffer, so it has to be compared before the
        // next Encode on enc.
        if (!r.ok() || !std::equal(r->begin(), r->end(), want[k].begin(), want[k].end())) mismatches++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(Encoder, HeadroomLeavesRoomInFrontOfTheSamePayload) {
  Frame f(130, 70);
  for (size_t i = 0; i < f.Pix.size(); i++) f.Pix[i] = static_cast<uint8_t>(i * 13 + i / 7);
  const std::vector<int> idxs = {0, 2, 4, 5};
  const Bytes want = encode(f, idxs);
  Encoder enc;
  // Going 8, 0, 8 on one Encoder shows that the room asked for in one call does not carry over
  // into the next.
  for (size_t room : {size_t{8}, size_t{0}, size_t{8}}) {
    auto r = enc.EncodeWithHeadroom(room, f, idxs);
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(r->size(), room + want.size());
    // The caller's bytes are filled in before the comparison, so a headroom that overlapped the
    // records would spoil them and be noticed.
    std::fill(r->begin(), r->begin() + static_cast<ptrdiff_t>(room), 0xEE);  // the caller's bytes
    EXPECT_TRUE(std::equal(r->begin() + static_cast<ptrdiff_t>(room), r->end(), want.begin()));
  }
}

TEST(Decode, EmptyPayloadChangesNothing) {
  Frame f(100, 100);
  auto r = Decode(f, Bytes{});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
}

// A 70 by 70 picture whose tiles have more than 256 colours, with stretches that
// repeat (so matches as well as literals) and noise: what compressed tiles hold.
Frame mixedPicture() {
  Frame f(70, 70);
  std::mt19937 rng(7);
  for (int y = 0; y < f.H; y++) {
    for (int x = 0; x < f.W; x++) {
      // Of every 16 rows, 6 are noise and 10 follow a slow pattern. In the 70 by 70 picture the
      // bottom tiles cover rows 64 to 69, which are all noise.
      const uint32_t v = y % 16 < 6 ? rng() : 0xff000000u | static_cast<uint32_t>(x * 3 + y * 0x0301 + (x / 8) * 0x10000);
      setPixel(f, x, y, v);
    }
  }
  return f;
}

TEST(Decode, AcceptsAnyRawDeflateStream) {
  const Frame src = mixedPicture();
  const ZlibWay zlibWays[] = {
      {"zlib level 0 (stored)", 0, -15, 8, Z_DEFAULT_STRATEGY},
      {"zlib level 1", 1, -15, 8, Z_DEFAULT_STRATEGY},
      {"zlib level 6", 6, -15, 8, Z_DEFAULT_STRATEGY},
      {"zlib level 9, smallest window and memory", 9, -9, 1, Z_DEFAULT_STRATEGY},
      {"zlib Huffman only", 6, -15, 8, Z_HUFFMAN_ONLY},
      {"zlib runs only", 6, -15, 8, Z_RLE},
      {"zlib fixed codes", 6, -15, 8, Z_FIXED},
      {"zlib blocks split by a full flush", 1, -15, 8, Z_DEFAULT_STRATEGY, Z_FULL_FLUSH},
      {"zlib blocks split by a sync flush", 6, -15, 8, Z_DEFAULT_STRATEGY, Z_SYNC_FLUSH},
  };
  struct Way {
    std::string name;
    std::function<Bytes(const Bytes&)> deflate;
  };
  std::vector<Way> ways;
  // The settings are captured by value, so each entry in ways carries its own copy.
  for (const ZlibWay& z : zlibWays) ways.push_back({z.name, [z](const Bytes& raw) { return zlibDeflate(raw, z); }});
  for (int level : {0, 1, 6, 12}) {
    ways.push_back({"libdeflate level " + std::to_string(level), [level](const Bytes& raw) { return deflate(raw, level); }});
  }

  for (const Way& w : ways) {
    SCOPED_TRACE(w.name);
    // A full tile, an edge one and the 6 by 6 corner; tile 1 twice, the later
    // record winning; tile 2 left as it was.
    Bytes payload = record(1, 0, KindDeflate, w.deflate(Bytes(6 * 64 * 4, 0x55)));
    // With the 0x55 filler for tile 1 in front, this makes four records for a picture of four
    // tiles, the most that Decode accepts.
    for (int i : {0, 1, 3}) {
      const Rect r = src.TileRect(i);
      const Bytes rec = record(r.X / 64, r.Y / 64, KindDeflate, w.deflate(tileBytes(src, i)));
      payload.insert(payload.end(), rec.begin(), rec.end());
    }
    Frame f(70, 70);
    auto r = Decode(f, payload);
    ASSERT_TRUE(r.ok()) << r.error().message();
    // There is one rectangle per record, not per tile, so tile 1 appears twice, in payload order.
    EXPECT_THAT(*r, ::testing::ElementsAre(Rect{64, 0, 6, 64}, Rect{0, 0, 64, 64}, Rect{64, 0, 6, 64},
                                           Rect{64, 64, 6, 6}));
    // Tile 1 must hold the source pixels; 0x55 bytes here would mean that the earlier record won.
    for (int i : {0, 1, 3}) EXPECT_EQ(tileBytes(f, i), tileBytes(src, i)) << "tile " << i;
    EXPECT_EQ(tileBytes(f, 2), Bytes(64 * 6 * 4, 0));
  }
}

// The encoder's compressed tiles are plain raw DEFLATE: an inflater other than the
// decoder's own reads them back.
TEST(Encode, CompressedTilesInflateWithZlib) {
  const Frame src = mixedPicture();
  const auto recs = parseRecords(encode(src, {0, 1, 2, 3}));
  ASSERT_EQ(recs.size(), 4u);
  for (int i = 0; i < 4; i++) {
    // Tile 3 has only 36 pixels and so cannot exceed 256 colours. It is compressed because noise
    // makes a palette dearer: with all pixels different, 1 + 144 + 72 = 217 bytes against 144 raw.
    ASSERT_EQ(recs[i].kind, KindDeflate) << "tile " << i;
    const Bytes want = tileBytes(src, i);
    EXPECT_EQ(zlibInflate(recs[i].payload, want.size()), want) << "tile " << i;
  }
}

// A bigger picture of the same mix, so that every effort has tiles to compress.
Frame mixedPicture(int w, int h) {
  Frame f(w, h);
  std::mt19937 rng(11);
  for (int y = 0; y < f.H; y++) {
    for (int x = 0; x < f.W; x++) {
      // Noise below 4096 leaves the upper two bytes of each pixel zero, so even the noisy rows
      // give the compressor something to save.
      const uint32_t v = y % 16 < 6 ? rng() % 4096 : 0xff000000u | static_cast<uint32_t>(x * 3 + y * 0x0301);
      setPixel(f, x, y, v);
    }
  }
  return f;
}

// Every effort writes the same records but for the compressed payloads, which are
// plain raw DEFLATE whatever wrote them; each step up writes fewer bytes on a
// picture that compresses, and an encoder moved from effort to effort writes what
// a fresh one at that effort writes.
TEST(Encode, EveryEffortWritesPlainDeflate) {
  const Frame src = mixedPicture(300, 200);
  std::vector<int> all(static_cast<size_t>(src.Tiles()));
  for (int i = 0; i < src.Tiles(); i++) all[static_cast<size_t>(i)] = i;
  std::vector<Bytes> byEffort;
  for (int e = 0; e < Efforts; e++) {
    SCOPED_TRACE("effort " + std::to_string(e));
    Encoder enc;
    enc.SetEffort(static_cast<Effort>(e));
    auto r = enc.Encode(src, all);
    ASSERT_TRUE(r.ok()) << r.error().message();
    // Copied, because the returned bytes live in enc, which ends with this pass of the loop.
    byEffort.emplace_back(r->begin(), r->end());
    const auto recs = parseRecords(byEffort.back());
    const auto fastest = parseRecords(byEffort.front());
    ASSERT_EQ(recs.size(), all.size());
    int compressed = 0;
    for (size_t k = 0; k < recs.size(); k++) {
      // Effort may change how tightly a tile is compressed but not which kind it gets, so every
      // effort is held to the kinds of effort 0.
      EXPECT_EQ(recs[k].kind, fastest[k].kind) << "tile " << k;
      if (recs[k].kind != KindDeflate) continue;
      ++compressed;
      const Bytes want = tileBytes(src, static_cast<int>(k));
      EXPECT_EQ(zlibInflate(recs[k].payload, want.size()), want) << "tile " << k;
    }
    // Without a compressed tile the inflate check above would pass having tested nothing.
    EXPECT_GT(compressed, 0);
    Frame back(src.W, src.H);
    ASSERT_TRUE(Decode(back, byEffort.back()).ok());
    EXPECT_EQ(back.Pix, src.Pix);
  }
  for (int e = 1; e < Efforts; e++) {
    // Efforts 1 to 3 are each measured against effort 0, not against the step before.
    EXPECT_LT(byEffort[static_cast<size_t>(e)].size(), byEffort[0].size()) << "effort " << e;
  }

  Encoder moved;
  // Moves up and down and comes back to 3 and 0, so state left over from another effort would show
  // as a difference from the fresh encoders' bytes.
  for (int e : {3, 0, 1, 3, 2, 0}) {
    moved.SetEffort(static_cast<Effort>(e));
    auto r = moved.Encode(src, all);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(std::equal(r->begin(), r->end(), byEffort[static_cast<size_t>(e)].begin(),
                           byEffort[static_cast<size_t>(e)].end()))
        << "effort " << e;
  }
}

// Every failure, and which one wins when a record has several faults. The frame is
// 100 by 70 (2 by 2 tiles; tile 0 is 64 by 64, so 16384 bytes).
TEST(Decode, ErrorsInCheckOrder) {
  const Bytes full(16384, 9);
  const Bytes solid = record(0, 0, KindSolid, {1, 2, 3, 4});
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  Bytes header = record(0, 0, KindSolid, {});
  // Byte 5 is the lowest byte of the payload length, after two bytes each of column and row and
  // one of kind.
  header[5] = 5;  // announces 5 payload bytes, has 4
  // Most cases carry one fault; the "beats" cases carry several and pin which is reported. The
  // first one has four whole records for four tiles and one more byte, which would otherwise count
  // as a truncated header. Inflated sizes of 16383, 16385 and 100000 bytes sit around the right
  // 16384 and are all size mismatches, whereas a stream that breaks off or is malformed is corrupt
  // data.
  struct Case {
    const char* name;
    Bytes payload;
    const Error* want;
  } cases[] = {
      {"more records than tiles", cat({solid, solid, solid, solid, Bytes{1}}), &ErrMoreRecords},
      {"8 stray bytes", Bytes(8, 0), &ErrTruncatedHeader},
      {"stray bytes after a record", cat({solid, Bytes(3, 0)}), &ErrTruncatedHeader},
      {"payload cut short", cat({header, Bytes{1, 2, 3, 4}}), &ErrTruncatedPayload},
      {"cut short beats a bad index", [] {
         // Column, row and kind are all bad as well, but the header announces one payload byte and
         // none is left, so truncation is reported.
         Bytes b = record(9, 9, 9, {1});
         b.pop_back();
         return b;
       }(), &ErrTruncatedPayload},
      {"tx equals Cols", record(2, 0, KindSolid, {1, 2, 3, 4}), &ErrIndexRange},
      {"ty equals Rows", record(0, 2, KindSolid, {1, 2, 3, 4}), &ErrIndexRange},
      {"bad index beats a bad kind", record(2, 0, 7, {}), &ErrIndexRange},
      {"solid of 3 bytes", record(0, 0, KindSolid, {1, 2, 3}), &ErrBadSolid},
      {"solid of 5 bytes", record(0, 0, KindSolid, {1, 2, 3, 4, 5}), &ErrBadSolid},
      {"kind 3", record(0, 0, 3, {1, 2, 3, 4}), &ErrUnknownKind},
      {"deflate one byte short", record(0, 0, KindDeflate, deflate(Bytes(16383, 9))), &ErrRawSize},
      {"deflate one byte long", record(0, 0, KindDeflate, deflate(Bytes(16385, 9))), &ErrRawSize},
      {"deflate far too long", record(0, 0, KindDeflate, deflate(Bytes(100000, 9))), &ErrRawSize},
      {"deflate cut short", [&] {
         Bytes z = deflate(full);
         z.resize(z.size() / 2);
         return record(0, 0, KindDeflate, z);
       }(), &ErrBadDeflate},
      {"deflate garbage", record(0, 0, KindDeflate, Bytes(40, 0xff)), &ErrBadDeflate},
      {"palette empty", record(0, 0, KindPalette, {}), &ErrBadPalette},
      {"palette entries cut short", record(0, 0, KindPalette, {1, 1, 2, 3, 4, 5, 6, 7}), &ErrBadPalette},
      {"palette odd run bytes", record(0, 0, KindPalette, {0, 1, 2, 3, 4, 255}), &ErrBadPalette},
      {"palette index equals entries", record(0, 0, KindPalette, {1, 1, 2, 3, 4, 5, 6, 7, 8, 0, 2}),
       &ErrPaletteIndex},
      // Tile (1, 1) has 36 by 6 pixels; its one run of 256 both overruns the tile
      // and points past the palette.
      {"index beats overrun", record(1, 1, KindPalette, {0, 1, 2, 3, 4, 255, 1}), &ErrPaletteIndex},
      {"overrun in one run", record(1, 1, KindPalette, {0, 1, 2, 3, 4, 255, 0}), &ErrPaletteOverrun},
      {"palette runs overrun", [] {
         Bytes p = {0, 1, 2, 3, 4};
         // Sixteen runs of 256 fill the 4096 pixels exactly; the seventeenth goes over.
         for (int k = 0; k < 17; k++) p.insert(p.end(), {255, 0});
         return record(0, 0, KindPalette, p);
       }(), &ErrPaletteOverrun},
      {"palette runs short", record(0, 0, KindPalette, {0, 1, 2, 3, 4, 255, 0}), &ErrPaletteSize},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Frame f(100, 70);
    auto r = Decode(f, c.payload);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(Is(r.error(), *c.want)) << r.error().message();
  }
  EXPECT_EQ(ErrTruncatedHeader.message(), "tile: truncated header");
  EXPECT_EQ(ErrPaletteIndex.message(), "tile: palette index out of range");
}

TEST(Decode, RecordsBeforeAFaultAreWritten) {
  Frame f(100, 70);
  const Bytes payload = [] {
    // Tile (1, 1) has index 3 in this 2 by 2 grid. Its record is sound and comes before the one of
    // unknown kind, so its pixels must be in the frame although the call fails, while tile 0 stays
    // zero.
    Bytes a = record(1, 1, KindSolid, {1, 2, 3, 4});
    Bytes b = record(0, 0, 3, {});
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }();
  EXPECT_TRUE(Is(Decode(f, payload).error(), ErrUnknownKind));
  EXPECT_EQ(tileBytes(f, 3)[0], 1);
  EXPECT_EQ(tileBytes(f, 0)[0], 0);
}

// Enough records for the decode to spread over the cores: rectangles stay in record
// order, the last record of a tile wins, and the first bad record decides the error
// even when later records fail too and were decoded first.
TEST(Decode, ManyRecordsKeepTheirOrder) {
  const int cols = 10, rows = 4;
  auto solid = [](int tx, int ty, uint8_t v) { return record(tx, ty, KindSolid, {v, v, v, v}); };
  auto cat = [](std::vector<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // Every tile once with its index as colour, then tile 0 and tile 39 again.
  std::vector<Bytes> parts;
  std::vector<Rect> want;
  // The bottom row of tiles is only 54 pixels high, so clipped rectangles are part of the order
  // check.
  Frame f(cols * 64, rows * 64 - 10);
  for (int i = 0; i < cols * rows; i++) {
    // The value is the index plus one, so that tile 0 too can be told from the zero-filled frame.
    parts.push_back(solid(i % cols, i / cols, static_cast<uint8_t>(i + 1)));
    want.push_back(f.TileRect(i));
  }
  parts.push_back(solid(0, 0, 200));
  parts.push_back(solid(9, 3, 201));
  want.push_back(f.TileRect(0));
  want.push_back(f.TileRect(39));
  // No more records than tiles: two tiles are left out.
  parts.erase(parts.begin() + 5, parts.begin() + 7);
  // The same positions go from both lists, or the rectangles would no longer line up with their
  // records. 42 records less 2 leaves 40, exactly the number of tiles.
  want.erase(want.begin() + 5, want.begin() + 7);
  auto r = Decode(f, cat(parts));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, want);
  EXPECT_EQ(tileBytes(f, 0)[0], 200);
  EXPECT_EQ(tileBytes(f, 39)[0], 201);
  EXPECT_EQ(tileBytes(f, 4)[0], 5);
  EXPECT_EQ(tileBytes(f, 5)[0], 0) << "never sent";

  // Record 3 is bad, record 30 is bad in another way, the payload ends in stray
  // bytes, and tile 1 (record 1) comes again after the failure.
  std::vector<Bytes> badParts;
  // 36 records plus the repeat of tile 1 stay below the 40 tiles, so the record limit does not
  // come into play and the error has to come from the faults planted here.
  for (int i = 0; i < 36; i++) badParts.push_back(solid(i % cols, i / cols, static_cast<uint8_t>(i + 1)));
  badParts[3] = record(3, 0, 3, {1, 2, 3, 4});
  badParts[30] = record(0, 3, KindSolid, {1});
  badParts.push_back(solid(1, 0, 99));
  badParts.push_back(Bytes(4, 0));
  // How the records fall to the threads can differ from run to run, so the same payload is decoded
  // repeatedly to give a wrong order more chances to show.
  for (int round = 0; round < 20; round++) {
    Frame g(cols * 64, rows * 64 - 10);
    auto bad = Decode(g, cat(badParts));
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(Is(bad.error(), ErrUnknownKind)) << bad.error().message();
    EXPECT_EQ(tileBytes(g, 0)[0], 1);
    // The value must be 2, from record 1. Seeing 99 would mean that the repeat of tile 1 after the
    // bad record had overwritten it.
    EXPECT_EQ(tileBytes(g, 1)[0], 2) << "records before the bad one are in the frame";
    EXPECT_EQ(tileBytes(g, 2)[0], 3);
  }
}

// Damaged payloads from the wire end in an error or in tiles inside the frame,
// never in a write outside it (the sanitizer builds watch the memory).
TEST(Decode, SurvivesDamagedPayloads) {
  std::mt19937 rng(11);
  Frame src(130, 70);
  // Every seventh pixel is random and the others follow a slow ramp, so the payload to be damaged
  // holds both repeats and noise.
  for (size_t i = 0; i < src.Pix.size(); i++) src.Pix[i] = static_cast<uint8_t>((i / 4) % 7 == 0 ? rng() : i / 97);
  std::vector<int> all;
  for (int i = 0; i < src.Tiles(); i++) all.push_back(i);
  const Bytes good = encode(src, all);
  for (int round = 0; round < 300; round++) {
    Bytes bad = good;
    const int flips = 1 + static_cast<int>(rng() % 4);
    // The new byte may happen to equal the old one, and a changed pixel value is still a sound
    // record, so some rounds decode without error.
    for (int k = 0; k < flips; k++) bad[rng() % bad.size()] = static_cast<uint8_t>(rng());
    // About a third of the payloads are also cut, possibly down to nothing, which is a valid empty
    // update.
    if (rng() % 3 == 0) bad.resize(rng() % bad.size());
    Frame f(130, 70);
    auto r = Decode(f, bad);
    // An error is an accepted outcome; only a successful decode has rectangles to hold against the
    // 130 by 70 picture.
    if (!r.ok()) continue;
    for (const Rect& rc : *r) {
      EXPECT_TRUE(rc.X >= 0 && rc.Y >= 0 && rc.X + rc.W <= 130 && rc.Y + rc.H <= 70);
    }
  }
}

TEST(Decode, RefusesAFrameWithoutItsPixels) {
  Frame f(100, 70);
  // The picture needs 100 * 70 * 4 = 28000 bytes. The record itself is sound, so the refusal can
  // only come from the frame.
  f.Pix.resize(100);
  EXPECT_TRUE(Is(Decode(f, record(1, 1, KindSolid, {1, 2, 3, 4})).error(), ErrFrameSize));
}

}  // namespace
}  // namespace vl::tile
