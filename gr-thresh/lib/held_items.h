/* -*- c++ -*- */
#ifndef INCLUDED_THRESH_HELD_ITEMS_H
#define INCLUDED_THRESH_HELD_ITEMS_H

#include <gnuradio/gr_complex.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

namespace gr {
namespace thresh {

// A first-in first-out store of items in one allocation that wraps around, so that passing on
// the oldest items never moves the others; it grows as a vector does, but not past `limit`
// items unless more are pushed.
class held_items
{
public:
    explicit held_items(size_t limit) : d_limit(limit) {}

    size_t size() const { return d_size; }

    void clear()
    {
        d_first = 0;
        d_size = 0;
    }

    // Appends items first .. first+count-1.
    void push(const gr_complex* first, size_t count)
    {
        if (count == 0)
            return;
        if (d_size + count > d_store.size())
            grow(d_size + count);
        const size_t tail = wrap(d_first + d_size);
        const size_t head_part = std::min(count, d_store.size() - tail);
        std::memcpy(d_store.data() + tail, first, head_part * sizeof(gr_complex));
        std::memcpy(d_store.data(), first + head_part, (count - head_part) * sizeof(gr_complex));
        d_size += count;
    }

    // Copies items index .. index+count-1 (0: the oldest) to `out`; all must be held.
    void copy(size_t index, size_t count, gr_complex* out) const
    {
        if (count == 0)
            return;
        const size_t at = wrap(d_first + index);
        const size_t head_part = std::min(count, d_store.size() - at);
        std::memcpy(out, d_store.data() + at, head_part * sizeof(gr_complex));
        std::memcpy(out + head_part, d_store.data(), (count - head_part) * sizeof(gr_complex));
    }

    // Moves the `count` oldest items to `out`.
    void pop(gr_complex* out, size_t count)
    {
        copy(0, count, out);
        d_first = wrap(d_first + count);
        d_size -= count;
        if (d_size == 0)
            d_first = 0;
    }

private:
    size_t wrap(size_t index) const
    {
        return index >= d_store.size() ? index - d_store.size() : index;
    }

    void grow(size_t needed)
    {
        std::vector<gr_complex> store(std::max(needed, std::min(2 * needed, d_limit)));
        copy(0, d_size, store.data());
        d_store.swap(store);
        d_first = 0;
    }

    const size_t d_limit;
    std::vector<gr_complex> d_store;
    size_t d_first = 0; // index of the oldest item in d_store
    size_t d_size = 0;
};

} // namespace thresh
} // namespace gr

#endif /* INCLUDED_THRESH_HELD_ITEMS_H */
