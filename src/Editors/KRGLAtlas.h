#pragma once

// The alpha textures one OpenGL context draws its pictures from: the glyphs of every font and
// the waveform tiles of every audio segment share pages, so that a frame of fills, text and
// waveforms reaches OpenGL from one texture in a few draws.
//
// Layout. A page is 2048 x 2048 alpha bytes (4 MiB) with an opaque 4 x 4 block at its top-left
// corner: a fill drawn with texturing on samples it and keeps its own colour, so fills join the
// run of whatever page the frame draws from. A page is cut into bands of 256 rows. A band holds
// either glyph cells (shelves, kept while the atlas lives: glyph caches never evict) or
// waveform tiles of one height class (16, 32, 64, 128 or 256 rows) in slots of 16 columns.
// Pages are sampled nearest, clamped to their edges.
//
// Memory. Pages are made on demand up to the budget (64 MiB unless set). When a tile or a glyph
// finds no room, the least recently drawn tiles are evicted first; a tile drawn in the batch
// that is still open is never evicted, since its quads wait to be drawn from its slots. A tile
// that still finds no room is refused and its holder draws without it.
//
// Threads and ownership: main thread only, with the atlas's context current. One atlas per
// OpenGL context and installed function table (tests' fakes get their own), made on first use
// and forgotten when the context goes; its textures go with the context. Holders keep weak
// references: a glyph or tile whose atlas went is made again in the current one.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct KRGLFunctions;

class KRGLAtlas : public std::enable_shared_from_this<KRGLAtlas> {
public:
    static constexpr int kPageSize = 2048;
    static constexpr int kBandRows = 256;
    static constexpr int kSlotColumns = 16;
    static constexpr std::size_t kPageBytes = std::size_t(kPageSize) * kPageSize;
    // Texture coordinate of the opaque block, for fills drawn with texturing on.
    static constexpr float kOpaqueCoordinate = 2.0f / kPageSize;

    // A rectangle of one page, in texels.
    struct Cell {
        unsigned texture = 0;
        int x = 0;
        int y = 0;
    };

    // The atlas of the current context and function table, made when there is none yet.
    static std::shared_ptr<KRGLAtlas> current();
    // Forgets every atlas made through the table without touching OpenGL: for tests whose fake
    // table comes or goes.
    static void discardAll(const KRGLFunctions* table);
    // Memory the pages of each atlas may take; pages already made stay until their atlas goes.
    static void setBudgetBytes(std::size_t bytes);
    static std::size_t budgetBytes();

    ~KRGLAtlas();
    KRGLAtlas(const KRGLAtlas&) = delete;
    KRGLAtlas& operator=(const KRGLAtlas&) = delete;

    // Glyphs. A cell of width x height texels filled with the pixels (rows of `stride` bytes),
    // with an empty column and row beyond it that keep neighbours apart; tiles of earlier frames
    // are evicted to make room. False when the cell is taller than a band or the budget leaves
    // no page for it even so.
    bool addGlyph(int width, int height, const std::uint8_t* pixels, int stride, Cell* cell);
    // Glyphs already made, shared by every font of the same name and size (key: the font's
    // name, size and character, as the font spells them), so a font made again adds nothing.
    struct Glyph {
        Cell cell;
        unsigned width = 0;
        unsigned height = 0;
        unsigned cellWidth = 0;
        unsigned cellHeight = 0;
    };
    const Glyph* findGlyph(const std::string& key) const;
    void keepGlyph(const std::string& key, const Glyph& glyph) { m_glyphs[key] = glyph; }

    // Waveform tiles. A tile is `columns` columns of `rows` rows (a height class), kept in
    // slots of kSlotColumns columns each, slot k holding columns [16k, 16k + 16).
    class Tile {
    public:
        Tile() = default;
        ~Tile();
        Tile(const Tile&) = delete;
        Tile& operator=(const Tile&) = delete;
        // Valid while its atlas lives and has not evicted it.
        bool valid() const;
        int rows() const { return m_rows; }
        // Slot k's texture and top-left texel; valid tiles only.
        Cell slot(std::size_t k) const;
        std::size_t slotCount() const;
        // Marks the tile drawn in the current frame: it is the last to be evicted.
        void touch() const;
        // Uploads slot k's pixels: rows x kSlotColumns bytes, row by row.
        void upload(std::size_t k, const std::uint8_t* pixels) const;
        const std::shared_ptr<KRGLAtlas> atlas() const { return m_atlas.lock(); }

    private:
        friend class KRGLAtlas;
        std::weak_ptr<KRGLAtlas> m_atlas;
        std::uint32_t m_id = 0;
        std::uint32_t m_generation = 0;
        int m_rows = 0;
    };
    // The height class for rows of `height` pixels: the power of two at or above it, 16 to 256.
    static int tileRowsFor(double height);
    // A tile of columns x rows (rows a height class), or false when there is no room even
    // after eviction. The tile's pixels are undefined until uploaded.
    bool makeTile(int columns, int rows, Tile& tile);

    // Figures for the benchmark and tests.
    std::size_t pageCount() const { return m_pages.size(); }
    std::size_t pageBytes() const { return m_pages.size() * kPageBytes; }
    std::size_t tileBytes() const { return m_tileBytes; }
    std::size_t evictionCount() const { return m_evictions; }

    // The batch calls this when a frame's outermost batch opens: tiles touched from now on are
    // drawn by that frame.
    static void beginFrame(std::uint64_t frame);
    // Pixels uploaded into pages of any atlas so far, counted by upload: a picture drawn from
    // the atlas stays right while it does not change.
    static std::uint64_t uploadCount();

private:
    explicit KRGLAtlas(KRGLFunctions* table);

    enum class BandKind : std::uint8_t { Free, Glyphs, Tiles };
    struct Shelf {
        int y = 0;
        int height = 0;
        int x = 0;
    };
    struct Band {
        BandKind kind = BandKind::Free;
        int rows = 0; // height class of its tiles
        int used = 0; // its slots held by tiles
        std::vector<Shelf> shelves;
    };
    struct Page {
        unsigned texture = 0;
        Band bands[kPageSize / kBandRows];
    };
    struct TileRecord {
        std::vector<std::uint32_t> slotIds;
        std::uint32_t generation = 0;
        std::uint64_t lastFrame = 0;
        int rows = 0;
        bool live = false;
        // Least recently drawn list, most recent first; -1 ends it.
        int newer = -1;
        int older = -1;
    };

    static std::uint32_t packSlot(int page, int band, int shelf, int column);
    Cell cellOfSlot(std::uint32_t slot) const;
    bool addPage();
    // A free slot of the height class, assigning a band to the class when needed.
    bool takeSlot(int rows, std::uint32_t* slot);
    bool assignBand(BandKind kind, int rows, int* pageIndex, int* bandIndex);
    void releaseTile(std::uint32_t id);
    // Gives the record's slots back to their height class.
    void returnSlots(TileRecord& record);
    void evictOldest();
    bool evictable() const;
    void unlink(int id);
    void linkNewest(int id);
    void touchTile(std::uint32_t id);
    void upload(const Cell& cell, int width, int height, const std::uint8_t* pixels, int stride);
    void forgetTextures();

    KRGLFunctions* m_table;
    std::vector<Page> m_pages;
    std::vector<std::uint32_t> m_freeSlots[5]; // per height class, 16 << k rows
    std::vector<TileRecord> m_tiles;
    std::vector<std::uint32_t> m_freeTileIds;
    int m_newest = -1;
    int m_oldest = -1;
    std::size_t m_tileBytes = 0;
    std::size_t m_evictions = 0;
    std::vector<std::uint8_t> m_rowBuffer;
    std::map<std::string, Glyph> m_glyphs;

    friend struct KRGLAtlasRegistry;
};
