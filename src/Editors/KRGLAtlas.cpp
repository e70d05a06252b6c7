/*
 * Packs glyph cells and waveform tiles into shared 2048-square alpha textures, with one atlas per
 * context and function table pair. The pair is looked up in a registry, which drops its entry when
 * the context's aboutToBeDestroyed fires. Glyphs sit on shelves inside bands, and the shown code
 * never removes them. Tiles take 16-column slots from free lists kept per height class; when a
 * class's list runs dry, a whole band is assigned to that class. Tiles are chained in a recency
 * list, and makeTile and addGlyph evict from its old end until its oldest tile is one drawn in the
 * current frame. Tile handles hold a weak pointer, an id and a generation, so a released record no
 * longer matches them. The budget, the frame number and the upload count are globals shared by
 * every atlas.
 */
#include "KRGLAtlas.h"

#include "KRGLDrawing.h"
#include "KRGLFunctions.h"
#include "Log.h"

#include <QObject>
#include <QOpenGLContext>

#include <algorithm>
#include <cstring>

namespace {

// Read only by addPage before it makes another page, so lowering the budget leaves pages already
// made in place.
std::size_t g_budget = std::size_t(64) << 20;
std::uint64_t g_frame = 1;
std::uint64_t g_uploads = 0;
// 8 bands per page and 128 slots per shelf; packSlot gives 3 bits to the band and 7 to the column
// to fit these.
constexpr int kBands = KRGLAtlas::kPageSize / KRGLAtlas::kBandRows;
constexpr int kSlotsPerShelf = KRGLAtlas::kPageSize / KRGLAtlas::kSlotColumns;
// The opaque block's corner: the first slot or shelf of band 0 starts to its right.
constexpr int kOpaqueSize = 4;

// Index into m_freeSlots: 0 for up to 16 rows, one more per doubling, capped at 4; 100 rows walks
// past 16, 32 and 64 and stops at 3 (128).
int heightClass(int rows)
{
    int k = 0;
    while ((16 << k) < rows && k < 4)
        ++k;
    return k;
}

} // namespace

// The registry holds the atlases by shared_ptr, so holders' weak references lapse once an entry is
// erased.
struct KRGLAtlasRegistry {
    struct Entry {
        QOpenGLContext* context;
        KRGLFunctions* table;
        std::shared_ptr<KRGLAtlas> atlas;
    };
    std::vector<Entry> entries;

    // Never destroyed: no OpenGL call may run while the program ends.
    static KRGLAtlasRegistry& instance()
    {
        static auto* registry = new KRGLAtlasRegistry;
        return *registry;
    }

    void forget(QOpenGLContext* context)
    {
        for (auto it = entries.begin(); it != entries.end();) {
            if (it->context != context) {
                ++it;
                continue;
            }
            // The textures go with the context; delete them only where they are current.
            if (QOpenGLContext::currentContext() == context && &krgl() == it->table)
                it->atlas->forgetTextures();
            it = entries.erase(it);
        }
    }
};

std::shared_ptr<KRGLAtlas> KRGLAtlas::current()
{
    // A null context still gets an atlas of its own for the table, but no destruction hook is
    // connected for it.
    QOpenGLContext* context = QOpenGLContext::currentContext();
    KRGLFunctions* table = &krgl();
    KRGLAtlasRegistry& registry = KRGLAtlasRegistry::instance();
    for (const auto& e : registry.entries)
        if (e.context == context && e.table == table)
            return e.atlas;
    std::shared_ptr<KRGLAtlas> atlas(new KRGLAtlas(table));
    registry.entries.push_back({ context, table, atlas });
    if (context)
        QObject::connect(
            context, &QOpenGLContext::aboutToBeDestroyed, [context] { KRGLAtlasRegistry::instance().forget(context); });
    return atlas;
}

void KRGLAtlas::discardAll(const KRGLFunctions* table)
{
    auto& entries = KRGLAtlasRegistry::instance().entries;
    // Only registry entries go; each atlas is destroyed with its last shared_ptr, and its
    // defaulted destructor makes no OpenGL call.
    std::erase_if(entries, [table](const KRGLAtlasRegistry::Entry& e) { return e.table == table; });
}

void KRGLAtlas::setBudgetBytes(std::size_t bytes) { g_budget = bytes; }

std::size_t KRGLAtlas::budgetBytes() { return g_budget; }

void KRGLAtlas::beginFrame(std::uint64_t frame) { g_frame = frame; }

std::uint64_t KRGLAtlas::uploadCount() { return g_uploads; }

KRGLAtlas::KRGLAtlas(KRGLFunctions* table)
    : m_table(table)
{
}

KRGLAtlas::~KRGLAtlas() = default;

void KRGLAtlas::forgetTextures()
{
    for (Page& page : m_pages)
        if (page.texture)
            m_table->DeleteTextures(1, &page.texture);
    m_pages.clear();
}

bool KRGLAtlas::addPage()
{
    // The first page is made whatever the budget; with the 64 MiB default a 17th 4 MiB page would
    // need 68 MiB and is refused, so at most 16 are made.
    if (!m_pages.empty() && (m_pages.size() + 1) * kPageBytes > g_budget)
        return false;
    std::vector<std::uint8_t> pixels(kPageBytes, 0);
    // Alpha 255 in the first four bytes of each of the first four rows; every other byte stays 0.
    for (int y = 0; y < kOpaqueSize; ++y)
        std::fill_n(pixels.begin() + std::ptrdiff_t(y) * kPageSize, kOpaqueSize, std::uint8_t(255));
    ++g_uploads;
    Page& page = m_pages.emplace_back();
    KRGLFunctions& gl = *m_table;
    // KRGLMakeNearestTexture leaves the new texture bound, so TexImage2D fills it; unpack
    // alignment 1 because each alpha row is single bytes.
    page.texture = KRGLMakeNearestTexture(gl);
    gl.PixelStorei(GL_UNPACK_ALIGNMENT, 1);
    gl.TexImage2D(GL_TEXTURE_2D, 0, GL_ALPHA, kPageSize, kPageSize, 0, GL_ALPHA, GL_UNSIGNED_BYTE, pixels.data());
    logLine("KRGLAtlas: page %zu of %zu MiB made", m_pages.size(), m_pages.size() * kPageBytes >> 20);
    return true;
}

// Order of choice: any Free band, then a Tiles band with no slots held, then band 0 of a new page;
// false only when the budget refuses that page.
bool KRGLAtlas::assignBand(BandKind kind, int rows, int* pageIndex, int* bandIndex)
{
    const auto assign = [&](int p, int b) {
        Band& band = m_pages[std::size_t(p)].bands[b];
        band.kind = kind;
        band.rows = rows;
        band.used = 0;
        band.shelves.clear();
        *pageIndex = p;
        *bandIndex = b;
        return true;
    };
    for (int p = 0; p < int(m_pages.size()); ++p)
        for (int b = 0; b < kBands; ++b)
            if (m_pages[std::size_t(p)].bands[b].kind == BandKind::Free)
                return assign(p, b);
    // A band of tiles that holds none goes back into use, its free slots with it.
    for (int p = 0; p < int(m_pages.size()); ++p) {
        for (int b = 0; b < kBands; ++b) {
            const Band& band = m_pages[std::size_t(p)].bands[b];
            if (band.kind != BandKind::Tiles || band.used != 0)
                continue;
            std::vector<std::uint32_t>& free = m_freeSlots[heightClass(band.rows)];
            // Slot ids of one page and band share every bit from bit 11 up, so this prefix picks
            // out exactly this band's slots from the class's list.
            const std::uint32_t prefix = packSlot(p, b, 0, 0) >> 11;
            free.erase(std::remove_if(free.begin(), free.end(), [&](std::uint32_t s) { return (s >> 11) == prefix; }),
                free.end());
            return assign(p, b);
        }
    }
    if (!addPage())
        return false;
    return assign(int(m_pages.size()) - 1, 0);
}

std::uint32_t KRGLAtlas::packSlot(int page, int band, int shelf, int column)
{
    // Page in bits 14 and up, band in 11 to 13, shelf in 7 to 10, column in 0 to 6; page 1, band
    // 2, shelf 3, column 5 packs to 16384 + 4096 + 384 + 5 = 20869.
    return std::uint32_t(page) << 14 | std::uint32_t(band) << 11 | std::uint32_t(shelf) << 7 | std::uint32_t(column);
}

KRGLAtlas::Cell KRGLAtlas::cellOfSlot(std::uint32_t slot) const
{
    const int page = int(slot >> 14);
    const int band = int(slot >> 11) & 7;
    const int shelf = int(slot >> 7) & 15;
    const int column = int(slot & 127);
    const Page& p = m_pages[std::size_t(page)];
    // x is 16 texels per column, and y is the band's top plus whole shelves of the band's tile
    // height: band 2, shelf 3 at 64 rows gives y = 512 + 192 = 704.
    return Cell { p.texture, column * kSlotColumns, band * kBandRows + shelf * p.bands[band].rows };
}

bool KRGLAtlas::takeSlot(int rows, std::uint32_t* slot)
{
    std::vector<std::uint32_t>& free = m_freeSlots[heightClass(rows)];
    // When the class has no free slot, a whole band is assigned and every slot in it is listed:
    // 256 / rows shelves of 128 columns, leaving out shelf 0, column 0 of band 0, where the opaque
    // block lies.
    if (free.empty()) {
        int p = 0, b = 0;
        if (!assignBand(BandKind::Tiles, rows, &p, &b))
            return false;
        // Taken from the back: slots are used from the band's top-left on.
        for (int shelf = kBandRows / rows - 1; shelf >= 0; --shelf)
            for (int column = kSlotsPerShelf - 1; column >= 0; --column)
                if (!(b == 0 && shelf == 0 && column == 0))
                    free.push_back(packSlot(p, b, shelf, column));
    }
    *slot = free.back();
    free.pop_back();
    // Counts held slots per band, so assignBand can tell when a tile band is empty again.
    ++m_pages[*slot >> 14].bands[(*slot >> 11) & 7].used;
    return true;
}

int KRGLAtlas::tileRowsFor(double height)
{
    // Doubles from 16 until it reaches the height or 256: 40 goes 16, 32, 64.
    int rows = 16;
    while (rows < height && rows < kBandRows)
        rows *= 2;
    return rows;
}

bool KRGLAtlas::makeTile(int columns, int rows, Tile& tile)
{
    // A handle reused for a new tile gives back its old record first, and holds nothing until this
    // call succeeds.
    if (auto held = tile.m_atlas.lock(); held && tile.valid())
        held->releaseTile(tile.m_id);
    tile.m_atlas.reset();
    // Rows must already be a height class: 48 is refused, since tileRowsFor(48) is 64.
    if (columns <= 0 || rows != tileRowsFor(rows))
        return false;
    std::uint32_t id;
    // Ids of released records are reused; the generation, raised on release, tells old handles
    // apart.
    if (!m_freeTileIds.empty()) {
        id = m_freeTileIds.back();
        m_freeTileIds.pop_back();
    } else {
        id = std::uint32_t(m_tiles.size());
        m_tiles.emplace_back();
    }
    TileRecord& record = m_tiles[id];
    record.slotIds.clear();
    record.rows = rows;
    // One slot per 16 columns, rounded up: 100 columns take 7 slots.
    const std::size_t slotIds = std::size_t(columns + kSlotColumns - 1) / kSlotColumns;
    while (record.slotIds.size() < slotIds) {
        std::uint32_t slot;
        if (takeSlot(rows, &slot)) {
            record.slotIds.push_back(slot);
            continue;
        }
        // The record is not linked yet, so eviction cannot take the tile being built.
        if (!evictable()) {
            // No room even with every tile of earlier frames gone: give back what was taken.
            returnSlots(record);
            m_freeTileIds.push_back(id);
            return false;
        }
        // An eviction may free slots of this class or empty a band for assignBand; the loop tries
        // again either way.
        evictOldest();
    }
    record.live = true;
    // Stamped with this frame and linked newest, so later allocations in the same frame cannot
    // evict it.
    record.lastFrame = g_frame;
    linkNewest(int(id));
    // Bytes of the slots held: 7 slots of 16 columns by 64 rows count 7168.
    m_tileBytes += record.slotIds.size() * std::size_t(kSlotColumns) * std::size_t(rows);
    tile.m_atlas = weak_from_this();
    tile.m_id = id;
    tile.m_generation = record.generation;
    tile.m_rows = rows;
    return true;
}

// A record already released is left alone, so both eviction and the handle's destructor may reach
// it.
void KRGLAtlas::releaseTile(std::uint32_t id)
{
    TileRecord& r = m_tiles[id];
    if (!r.live)
        return;
    m_tileBytes -= r.slotIds.size() * std::size_t(kSlotColumns) * std::size_t(r.rows);
    returnSlots(r);
    r.live = false;
    ++r.generation;
    unlink(int(id));
    m_freeTileIds.push_back(id);
}

void KRGLAtlas::returnSlots(TileRecord& record)
{
    for (std::uint32_t s : record.slotIds) {
        // Slots go back to the list of the record's own class, where takeSlot or assignBand's
        // purge finds them.
        m_freeSlots[heightClass(record.rows)].push_back(s);
        --m_pages[s >> 14].bands[(s >> 11) & 7].used;
    }
    record.slotIds.clear();
}

// Eviction stops at a tile touched or made in the current frame, and an empty list evicts nothing.
bool KRGLAtlas::evictable() const { return m_oldest >= 0 && m_tiles[std::size_t(m_oldest)].lastFrame != g_frame; }

void KRGLAtlas::evictOldest()
{
    releaseTile(std::uint32_t(m_oldest));
    ++m_evictions;
}

// The head checks keep a record that is not linked from resetting m_newest or m_oldest.
void KRGLAtlas::unlink(int id)
{
    TileRecord& r = m_tiles[std::size_t(id)];
    if (r.newer >= 0)
        m_tiles[std::size_t(r.newer)].older = r.older;
    else if (m_newest == id)
        m_newest = r.older;
    if (r.older >= 0)
        m_tiles[std::size_t(r.older)].newer = r.newer;
    else if (m_oldest == id)
        m_oldest = r.newer;
    r.newer = r.older = -1;
}

void KRGLAtlas::linkNewest(int id)
{
    TileRecord& r = m_tiles[std::size_t(id)];
    r.newer = -1;
    r.older = m_newest;
    if (m_newest >= 0)
        m_tiles[std::size_t(m_newest)].newer = id;
    m_newest = id;
    if (m_oldest < 0)
        m_oldest = id;
}

// Moves the record to the newest end, so eviction reaches it last.
void KRGLAtlas::touchTile(std::uint32_t id)
{
    TileRecord& r = m_tiles[id];
    r.lastFrame = g_frame;
    if (m_newest == int(id))
        return;
    unlink(int(id));
    linkNewest(int(id));
}

void KRGLAtlas::upload(const Cell& cell, int width, int height, const std::uint8_t* pixels, int stride)
{
    // OpenGL ES 1.1 reads rows tightly packed: rows of another stride are packed first.
    const std::uint8_t* data = pixels;
    // m_rowBuffer is reused between calls, so repacking allocates only when a larger picture
    // arrives.
    if (stride != width) {
        m_rowBuffer.resize(std::size_t(width) * std::size_t(height));
        for (int y = 0; y < height; ++y)
            std::memcpy(m_rowBuffer.data() + std::ptrdiff_t(y) * width, pixels + std::ptrdiff_t(y) * stride,
                std::size_t(width));
        data = m_rowBuffer.data();
    }
    // Layers compare this shared count to tell whether atlas pixels changed under a recorded
    // picture.
    ++g_uploads;
    KRGLFunctions& gl = *m_table;
    gl.BindTexture(GL_TEXTURE_2D, cell.texture);
    gl.PixelStorei(GL_UNPACK_ALIGNMENT, 1);
    gl.TexSubImage2D(GL_TEXTURE_2D, 0, cell.x, cell.y, width, height, GL_ALPHA, GL_UNSIGNED_BYTE, data);
}

bool KRGLAtlas::addGlyph(int width, int height, const std::uint8_t* pixels, int stride, Cell* cell)
{
    // The width must leave room for the 16 columns that a shelf in band 0 may skip, and the height
    // must stay under a band.
    if (width <= 0 || height <= 0 || width >= kPageSize - kSlotColumns || height >= kBandRows)
        return false;
    // Room for the glyph plus one spare row, rounded up to 8: height 13 needs 14 and gets a 16-row
    // shelf.
    const int shelfHeight = (height + 1 + 7) / 8 * 8;
    const auto place = [&](int p, int b, Shelf& shelf) {
        *cell = Cell { m_pages[std::size_t(p)].texture, shelf.x, b * kBandRows + shelf.y };
        shelf.x += width + 1;
        upload(*cell, width, height, pixels, stride);
        return true;
    };
    for (int p = 0; p < int(m_pages.size()); ++p) {
        for (int b = 0; b < kBands; ++b) {
            Band& band = m_pages[std::size_t(p)].bands[b];
            if (band.kind != BandKind::Glyphs)
                continue;
            int top = 0;
            // First fit is a shelf of exactly this height with room left; top ends below the
            // band's last shelf.
            for (Shelf& shelf : band.shelves) {
                if (shelf.height == shelfHeight && shelf.x + width + 1 <= kPageSize)
                    return place(p, b, shelf);
                top = shelf.y + shelf.height;
            }
            if (top + shelfHeight <= kBandRows) {
                // A shelf starting in the top four rows of band 0 starts at x 16, clear of the
                // opaque block.
                band.shelves.push_back(Shelf { top, shelfHeight, b == 0 && top < kOpaqueSize ? kSlotColumns : 0 });
                return place(p, b, band.shelves.back());
            }
        }
    }
    int p = 0, b = 0;
    // Glyphs are kept for good while tiles are made again when drawn: tiles of earlier frames
    // make way, so a budget full of waveforms never leaves text undrawn.
    while (!assignBand(BandKind::Glyphs, 0, &p, &b)) {
        // Each eviction may empty a tile band that assignBand can then hand to glyphs.
        if (!evictable())
            return false;
        evictOldest();
    }
    Band& band = m_pages[std::size_t(p)].bands[b];
    band.shelves.push_back(Shelf { 0, shelfHeight, b == 0 ? kSlotColumns : 0 });
    return place(p, b, band.shelves.back());
}

// std::map keeps this pointer valid as other keys are added, but keepGlyph on the same key
// overwrites what it points at.
const KRGLAtlas::Glyph* KRGLAtlas::findGlyph(const std::string& key) const
{
    const auto found = m_glyphs.find(key);
    return found == m_glyphs.end() ? nullptr : &found->second;
}

KRGLAtlas::Tile::~Tile()
{
    // Releases only a record that still belongs to this handle, never one reused after release.
    if (auto atlas = m_atlas.lock(); atlas && valid())
        atlas->releaseTile(m_id);
}

bool KRGLAtlas::Tile::valid() const
{
    const auto atlas = m_atlas.lock();
    // An id beyond the records counts as invalid instead of being read.
    if (!atlas || m_id >= atlas->m_tiles.size())
        return false;
    const TileRecord& r = atlas->m_tiles[m_id];
    return r.live && r.generation == m_generation;
}

std::size_t KRGLAtlas::Tile::slotCount() const
{
    const auto atlas = m_atlas.lock();
    return atlas ? atlas->m_tiles[m_id].slotIds.size() : 0;
}

KRGLAtlas::Cell KRGLAtlas::Tile::slot(std::size_t k) const
{
    const auto atlas = m_atlas.lock();
    return atlas->cellOfSlot(atlas->m_tiles[m_id].slotIds[k]);
}

void KRGLAtlas::Tile::touch() const
{
    if (auto atlas = m_atlas.lock())
        atlas->touchTile(m_id);
}

void KRGLAtlas::Tile::upload(std::size_t k, const std::uint8_t* pixels) const
{
    const auto atlas = m_atlas.lock();
    // A whole slot is 16 columns wide with stride 16, so upload sends the pixels without
    // repacking.
    atlas->upload(slot(k), kSlotColumns, m_rows, pixels, kSlotColumns);
}
