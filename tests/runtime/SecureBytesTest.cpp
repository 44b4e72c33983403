// Secret buffers are wiped before their storage goes back to the heap. The program stands
// alone because it replaces the global operator new and delete: the replacement looks at a
// watched block in the instant before it is freed, so no freed memory is ever read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "runtime/SecureBytes.h"

namespace {

// The block under watch and what its release showed.
const void* g_watched = nullptr;
size_t g_watchedSize = 0;
int g_releases = 0;
bool g_wasWiped = false;

void Watch(const void* block, size_t size) {
    g_watched = block;
    g_watchedSize = size;
    g_releases = 0;
    g_wasWiped = false;
}

void ObserveRelease(void* block) {
    if (block == nullptr || block != g_watched) return;
    const auto* bytes = static_cast<const unsigned char*>(block);
    g_wasWiped = std::all_of(bytes, bytes + g_watchedSize, [](unsigned char b) { return b == 0; });
    ++g_releases;
    g_watched = nullptr;
}

void* Allocate(size_t size) { return std::malloc(size != 0 ? size : 1); }

}  // namespace

// Every form goes to malloc and free, so that a sanitizer sees matching pairs throughout.
void* operator new(size_t size) {
    if (void* block = Allocate(size)) return block;
    throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* block) noexcept {
    ObserveRelease(block);
    std::free(block);
}
void operator delete[](void* block) noexcept { operator delete(block); }
void operator delete(void* block, size_t) noexcept { operator delete(block); }
void operator delete[](void* block, size_t) noexcept { operator delete(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { operator delete(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { operator delete(block); }

namespace {

constexpr unsigned char kSecret = 0xA5;

// Without this the other tests could pass on an observer that never looks.
TEST(SecureBytesTest, ObserverSeesAPlainVectorLeaveItsBytesBehind) {
    auto plain = std::make_unique<std::vector<uint8_t>>(32, kSecret);
    Watch(plain->data(), plain->capacity());
    plain.reset();
    EXPECT_EQ(g_releases, 1);
    EXPECT_FALSE(g_wasWiped);
}

TEST(SecureBytesTest, EveryWayOfLettingStorageGoWipesAllOfIt) {
    using Release = void (*)(std::unique_ptr<SecureBytes>&);
    const struct {
        const char* how;
        Release release;
    } cases[] = {
        {"destroyed", [](std::unique_ptr<SecureBytes>& b) { b.reset(); }},
        // The bytes past the shrunk size still hold the secret: the whole block is wiped.
        {"shrunk, then grown past its capacity",
         [](std::unique_ptr<SecureBytes>& b) {
             const size_t capacity = b->capacity();
             b->resize(1);
             b->resize(capacity + 1);
         }},
        {"replaced by an empty one", [](std::unique_ptr<SecureBytes>& b) { *b = SecureBytes(); }},
        {"cleared and shrunk to fit",
         [](std::unique_ptr<SecureBytes>& b) {
             b->clear();
             b->shrink_to_fit();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        auto bytes = std::make_unique<SecureBytes>(32, kSecret);
        Watch(bytes->data(), bytes->capacity());
        c.release(bytes);
        EXPECT_EQ(g_releases, 1);
        EXPECT_TRUE(g_wasWiped);
    }
}

TEST(SecureBytesTest, SecureArrayIsWipedWhenItsScopeEnds) {
    alignas(SecureArray<24>) unsigned char storage[sizeof(SecureArray<24>)];
    auto* array = new (storage) SecureArray<24>;
    std::fill(array->data(), array->data() + array->size(), kSecret);
    array->~SecureArray();
    EXPECT_TRUE(std::all_of(storage, storage + sizeof storage, [](unsigned char b) { return b == 0; }));
}

}  // namespace
