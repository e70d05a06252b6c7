#include "KRGLAtlas.h"
#include "KRGLDrawing.h"
#include "RecordingGL.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// The budget of one page for the test's lifetime.
struct OnePageBudget {
    std::size_t previous = KRGLAtlas::budgetBytes();
    OnePageBudget() { KRGLAtlas::setBudgetBytes(KRGLAtlas::kPageBytes); }
    ~OnePageBudget() { KRGLAtlas::setBudgetBytes(previous); }
};

} // namespace

TEST(KRGLAtlas, TilesTakeSlotsOfTheirHeightClassAndGoLeastRecentlyDrawnFirstWithinTheBudget)
{
    RecordingGL gl;
    OnePageBudget budget;
    const auto atlas = KRGLAtlas::current();
    EXPECT_EQ(KRGLAtlas::tileRowsFor(10.5), 16);
    EXPECT_EQ(KRGLAtlas::tileRowsFor(96), 128);
    EXPECT_EQ(KRGLAtlas::tileRowsFor(1000), 256);

    // A page holds 8 bands of 128 slots of 256 rows, less the opaque corner's slot: 1023 tiles
    // of 16 columns. Fill it in one frame, then draw half of them again in the next.
    KRGLBeginBatch();
    std::vector<std::unique_ptr<KRGLAtlas::Tile>> tiles;
    for (int i = 0; i < 1023; ++i) {
        tiles.push_back(std::make_unique<KRGLAtlas::Tile>());
        ASSERT_TRUE(atlas->makeTile(16, 256, *tiles.back())) << i;
    }
    EXPECT_EQ(atlas->pageCount(), 1u);
    EXPECT_EQ(atlas->tileBytes(), 1023u * 16 * 256);
    // Every tile was drawn in this frame: none may go, so the next is refused.
    KRGLAtlas::Tile refused;
    EXPECT_FALSE(atlas->makeTile(16, 256, refused));
    EXPECT_FALSE(refused.valid());
    KRGLEndBatch();

    KRGLBeginBatch();
    for (std::size_t i = 0; i < tiles.size(); i += 2)
        tiles[i]->touch();
    KRGLAtlas::Tile newcomer;
    ASSERT_TRUE(atlas->makeTile(40, 256, newcomer)); // three slots
    EXPECT_EQ(newcomer.slotCount(), 3u);
    EXPECT_EQ(atlas->evictionCount(), 3u);
    // The least recently drawn went: the odd ones first drawn in the earlier frame.
    EXPECT_FALSE(tiles[1]->valid());
    EXPECT_FALSE(tiles[3]->valid());
    EXPECT_FALSE(tiles[5]->valid());
    EXPECT_TRUE(tiles[7]->valid());
    EXPECT_TRUE(tiles[0]->valid());
    KRGLEndBatch();

    // A tile let go frees its slots for others, of another class once its band is empty.
    const std::size_t before = atlas->tileBytes();
    tiles[0].reset();
    EXPECT_EQ(atlas->tileBytes(), before - 16 * 256);
    KRGLBeginBatch();
    KRGLAtlas::Tile reuse;
    EXPECT_TRUE(atlas->makeTile(16, 256, reuse));
    EXPECT_EQ(atlas->pageCount(), 1u);
    KRGLEndBatch();
    EXPECT_EQ(gl.count("TexImage2D"), 1);
}

TEST(KRGLAtlas, AtlasesBelongToTheirFunctionTableAndTilesOfAGoneAtlasAreInvalid)
{
    KRGLAtlas::Tile tile;
    {
        RecordingGL gl;
        const auto atlas = KRGLAtlas::current();
        EXPECT_EQ(KRGLAtlas::current(), atlas);
        ASSERT_TRUE(atlas->makeTile(100, 32, tile));
        EXPECT_EQ(tile.slotCount(), 7u);
        EXPECT_TRUE(tile.valid());
    }
    // The fake went and its atlas with it: the tile knows, and letting it go touches nothing.
    EXPECT_FALSE(tile.valid());
}

TEST(KRGLAtlas, AGlyphTakesTheRoomOfTilesOfEarlierFramesButNeverOfTheOpenOne)
{
    RecordingGL gl;
    OnePageBudget budget;
    const auto atlas = KRGLAtlas::current();
    std::vector<std::unique_ptr<KRGLAtlas::Tile>> tiles;
    KRGLBeginBatch();
    for (int i = 0; i < 1023; ++i) {
        tiles.push_back(std::make_unique<KRGLAtlas::Tile>());
        ASSERT_TRUE(atlas->makeTile(16, 256, *tiles.back())) << i;
    }
    const std::vector<std::uint8_t> pixels(8 * 12, 255);
    KRGLAtlas::Cell cell;
    EXPECT_FALSE(atlas->addGlyph(8, 12, pixels.data(), 8, &cell)) << "every tile waits to be drawn";
    KRGLEndBatch();

    KRGLBeginBatch();
    tiles.back()->touch();
    ASSERT_TRUE(atlas->addGlyph(8, 12, pixels.data(), 8, &cell));
    EXPECT_NE(cell.texture, 0u);
    EXPECT_GE(atlas->evictionCount(), 1u);
    EXPECT_FALSE(tiles.front()->valid()) << "the least recently drawn made way";
    EXPECT_TRUE(tiles.back()->valid());
    EXPECT_EQ(atlas->pageCount(), 1u);
    KRGLEndBatch();
}
