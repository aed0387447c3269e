#include "ops/host/inode_numbers.h"

#include <cstdint>

namespace ops {

namespace {

dev_t root_device = 0;
bool root_known = false;

// A 64-bit mix in which every input bit moves about half the output bits.
uint64_t mix(uint64_t x)
{
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9u;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebu;
    return x ^ (x >> 31);
}

} // namespace

void set_root_device(dev_t device)
{
    root_device = device;
    root_known = true;
}

bool on_root_device(dev_t device)
{
    return root_known && device == root_device;
}

ino_t shown_inode(dev_t device, ino_t ino)
{
    if (!root_known || device == root_device)
        return ino;
    // For one device the mix of a fixed key with the number is one to one;
    // bit 62 marks the number as from another file system.
    uint64_t mixed = mix(mix(static_cast<uint64_t>(device) + 0x9e3779b97f4a7c15u) ^ static_cast<uint64_t>(ino));
    return static_cast<ino_t>((uint64_t{1} << 62) | (mixed >> 2));
}

} // namespace ops
