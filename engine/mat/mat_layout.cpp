/*
 * Walks the top-level elements of a level 5 MAT file by their own tags and reports numeric arrays
 * whose stored data disagrees with their dimensions. level5ShortData drives the walk: it reads the
 * head of a plain array straight from the file, or inflates the opening bytes of a compressed one,
 * and hands either to checkArray, which adds at most one reason per name to the map. Reader
 * carries the position, the bytes left and the byte order through all of this. A head that cannot
 * be parsed as far as the name is passed over without an entry.
 */
#include "engine/mat/mat_layout.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <vector>

namespace blocksim {
namespace {

constexpr std::uint32_t kMiMatrix = 14;
constexpr std::uint32_t kMiCompressed = 15;
constexpr std::size_t kHeadBytes = 4096;  // of a compressed element: enough for flags, dims, name and data tag

// A cursor over bytes it does not own. checkArray takes it by value, so advancing there leaves the
// caller's copy where it was.
struct Reader {
    const unsigned char* at;
    std::size_t left;
    bool swap;

    bool u32(std::uint32_t& v)
    {
        if (left < 4) return false;
        std::memcpy(&v, at, 4);
        if (swap) v = __builtin_bswap32(v);
        at += 4;
        left -= 4;
        return true;
    }
    // One tagged element: its type, its declared byte count and (when small) its data.
    bool tag(std::uint32_t& type, std::uint32_t& bytes, bool& small)
    {
        if (!u32(type)) return false;
        // A non-zero upper half marks the small form, where count and type share one word and the
        // data sits in the next 4 bytes: 0x00040005 is type 5 with 4 bytes.
        small = (type >> 16) != 0;
        if (small) {
            bytes = type >> 16;
            type &= 0xffff;
            return true;
        }
        return u32(bytes);
    }
    bool skip(std::size_t n)
    {
        if (left < n) return false;
        at += n;
        left -= n;
        return true;
    }
};

std::size_t elementSize(std::uint32_t type)
{
    switch (type) {
        case 1:
        case 2:
        case 16:
            return 1;  // int8, uint8, utf8
        case 3:
        case 4:
        case 17:
            return 2;  // int16, uint16, utf16
        case 5:
        case 6:
        case 7:
        case 18:
            return 4;  // int32, uint32, single, utf32
        case 9:
        case 12:
        case 13:
            return 8;  // double, int64, uint64
        default:
            return 0;
    }
}

bool isNumericClass(std::uint32_t cls)
{
    return cls >= 6 && cls <= 15;  // double ... uint64 (char may store UTF-8, not a count)
}

// Checks one array: `r` holds the first bytes of its body (after the miMATRIX tag), of
// which `present` are in the file (0: unknown, for the inflated head of a compressed one).
void checkArray(Reader r, std::uint64_t present, std::map<std::string, std::string>& out)
{
    // Kept so that the data's offset within the body can be compared with `present` later.
    const unsigned char* const start = r.at;
    std::uint32_t type = 0, bytes = 0, flags = 0, reserved = 0;
    bool small = false;
    if (!r.tag(type, bytes, small) || type != 6 || bytes != 8 || !r.u32(flags) || !r.u32(reserved)) return;
    const std::uint32_t cls = flags & 0xff;
    if (!r.tag(type, bytes, small) || type != 5 || bytes % 4 != 0) return;
    double declared = 1.0;
    std::string dims;
    for (std::uint32_t k = 0; k < bytes / 4; ++k) {
        std::uint32_t d = 0;
        if (!r.u32(d)) return;
        // A negative dimension counts as 0, so such an array is expected to store nothing. The
        // product is a double, which cannot wrap on huge dimensions.
        declared *= static_cast<double>(static_cast<std::int32_t>(d) < 0 ? 0 : d);
        if (k < 4) dims += (k == 0 ? "" : "x") + std::to_string(d);
    }
    if (bytes / 4 > 4) dims += "x...";
    // Elements are padded to 8 bytes: three dimensions take 12 bytes, so 4 more are skipped to
    // reach the name's tag.
    if (!small && bytes % 8 != 0 && !r.skip(8 - bytes % 8)) return;
    if (!r.tag(type, bytes, small)) return;
    std::string name;
    if (small) {
        name.assign(reinterpret_cast<const char*>(r.at), std::min<std::size_t>(bytes, 4));
        if (!r.skip(4)) return;
    } else {
        if (r.left < bytes) return;
        name.assign(reinterpret_cast<const char*>(r.at), bytes);
        // The padding is clipped to what is left, so a head that ends right after the name still
        // gets as far as the data check and is reported there.
        if (!r.skip((bytes + 7) / 8 * 8 > r.left ? r.left : (bytes + 7) / 8 * 8)) return;
    }
    if (!isNumericClass(cls)) return;
    // emplace keeps the first reason when a name occurs twice.
    const auto shortBy = [&](const std::string& why) { out.emplace(name, dims + " but " + why); };
    // With the complex flag set, a second pass checks the imaginary part against the same
    // dimensions.
    for (int part = 0; part < ((flags & 0x0800) != 0 ? 2 : 1); ++part) {
        if (!r.tag(type, bytes, small)) {
            shortBy("no data stored");
            return;
        }
        const std::size_t size = elementSize(type);
        // An unknown storage type gives no verdict, and leaving here also keeps the divisions
        // below from dividing by zero.
        if (size == 0) return;
        // Whole elements only: a 2x2 array with 12 bytes of doubles counts 1 against 4 declared
        // and becomes "2x2 but 1 element stored".
        const double stored = static_cast<double>(bytes / size);
        if (stored != declared) {
            shortBy(std::to_string(bytes / size) + " element" + (bytes / size == 1 ? "" : "s") + " stored");
            return;
        }
        if (small) {
            r.skip(4);
            continue;
        }
        const auto offset = static_cast<std::uint64_t>(r.at - start);
        // For example, flags (16 bytes), two dimensions (16), a small name (8) and the data tag
        // (8) put the data at offset 48; a 2x2 double needs 32 more, so a body with only 72 bytes
        // present is reported.
        if (present != 0 && offset + bytes > present) {
            shortBy("its data runs past the end of the file");
            return;
        }
        // The imaginary part's tag lies past the head read for a large real part.
        if (!r.skip((bytes + 7) / 8 * 8)) return;
    }
}

// The first bytes a compressed element inflates to.
std::vector<unsigned char> inflateHead(const unsigned char* data, std::size_t size)
{
    std::vector<unsigned char> out(kHeadBytes);
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return {};
    z.next_in = const_cast<unsigned char*>(data);
    z.avail_in = static_cast<uInt>(size);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int status = inflate(&z, Z_SYNC_FLUSH);
    // Running out of input or filling the buffer is expected here, so whatever came out is kept;
    // any other status yields an empty head, which the caller then cannot parse.
    out.resize(status == Z_OK || status == Z_STREAM_END || status == Z_BUF_ERROR ? out.size() - z.avail_out : 0);
    inflateEnd(&z);
    return out;
}

}  // namespace

std::map<std::string, std::string> level5ShortData(const std::string& path)
{
    std::map<std::string, std::string> out;
    std::ifstream in(path, std::ios::binary);
    unsigned char head[128];
    if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return out;
    const bool little = head[126] == 'I' && head[127] == 'M';
    const bool big = head[126] == 'M' && head[127] == 'I';
    // Without a byte order mark at the end of the 128-byte header the tags cannot be read, so the
    // result stays empty.
    if (!little && !big) return out;
    const bool swap = big;  // this machine is little-endian
    in.seekg(0, std::ios::end);
    const auto fileSize = static_cast<std::uint64_t>(in.tellg());
    std::uint64_t at = 128;
    while (at + 8 <= fileSize) {
        unsigned char tagBytes[8];
        in.seekg(static_cast<std::streamoff>(at));
        if (!in.read(reinterpret_cast<char*>(tagBytes), 8)) break;
        Reader t{tagBytes, 8, swap};
        std::uint32_t type = 0, bytes = 0;
        bool small = false;
        // A top-level element in the small form is not expected, and its length could not be
        // trusted to find the next one, so the walk stops.
        if (!t.tag(type, bytes, small) || small) break;
        const std::uint64_t left = fileSize - at - 8;
        if (type == kMiMatrix) {
            // The array's head, and how much of its body is there.
            const std::uint64_t present = std::min<std::uint64_t>(bytes, left);
            std::vector<unsigned char> body(static_cast<std::size_t>(std::min<std::uint64_t>(present, kHeadBytes)));
            if (!in.read(reinterpret_cast<char*>(body.data()), static_cast<std::streamsize>(body.size()))) break;
            // 0 would tell checkArray that the length is unknown, so an empty body is passed as 1.
            checkArray(Reader{body.data(), body.size(), swap}, present == 0 ? 1 : present, out);
        } else if (type == kMiCompressed) {
            // At most 64 KiB of packed input is read, since only the head is wanted.
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>({std::uint64_t{bytes}, left, std::uint64_t{1} << 16}));
            std::vector<unsigned char> packed(want);
            if (!in.read(reinterpret_cast<char*>(packed.data()), static_cast<std::streamsize>(want))) break;
            const std::vector<unsigned char> inner = inflateHead(packed.data(), packed.size());
            Reader r{inner.data(), inner.size(), swap};
            std::uint32_t innerType = 0, innerBytes = 0;
            bool innerSmall = false;
            if (r.tag(innerType, innerBytes, innerSmall) && innerType == kMiMatrix && !innerSmall)
                checkArray(r, 0, out);
        }
        // An element reaching past the end of the file is the last one; it has been checked by
        // now.
        if (bytes > left) break;
        at += 8 + bytes;
        // Plain elements are padded to 8 bytes, while compressed ones follow each other directly.
        if (type != kMiCompressed) at = (at + 7) / 8 * 8;
    }
    return out;
}

}  // namespace blocksim
