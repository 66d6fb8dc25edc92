/* -*- c++ -*- */
#ifndef INCLUDED_THRESH_DETECTOR_IMPL_H
#define INCLUDED_THRESH_DETECTOR_IMPL_H

#include <gnuradio/thresh/detector.h>
#include <pmt/pmt.h>
#include <thresh/thresh.h>

#include <atomic>
#include <vector>

namespace gr {
namespace thresh {

class detector_impl : public detector
{
public:
    detector_impl(float threshold, uint64_t gap, uint64_t max_length);
    ~detector_impl() override;

    void set_threshold(float threshold) override { d_threshold.store(threshold); }
    float threshold() const override { return d_threshold.load(); }
    uint64_t gap() const override { return d_gap; }
    uint64_t max_length() const override { return d_max_length; }

    // Starts tracking at the current input offset with no run open.
    bool start() override;
    // Sends the open run, if any, as its last PDU (no tag: its end was never seen).
    bool stop() override;
    // Asks for one item past those held back, or for nothing once the upstream block is done.
    void forecast(int noutput_items, gr_vector_int& ninput_items_required) override;
    // Scans every new input item, then passes on (and tags) the items whose tags are decided.
    int general_work(int noutput_items,
                     gr_vector_int& ninput_items,
                     gr_vector_const_void_star& input_items,
                     gr_vector_void_star& output_items) override;

private:
    struct pending_tag {
        uint64_t offset;
        bool value;
    };

    // Scans items scanned .. end-1; `in` holds item `nread` at in[0].
    void scan(const gr_complex* in, uint64_t nread, uint64_t end, float threshold);
    // Adds kept item k to the open run, or closes that run and opens one at k.
    void take(const gr_complex* in, uint64_t nread, uint64_t k);
    // Appends items from .. to-1 to the run, sending each full piece first.
    void append(const gr_complex* in, uint64_t nread, uint64_t from, uint64_t to);
    // Ends the open run: a false tag on item `d_run_end` if `tagged`, and its last piece.
    void close_run(bool tagged);
    void send_piece();
    bool upstream_done() const;
    // True when the upstream block is done and nothing past `ninput` will arrive.
    bool input_finished(int ninput) const;

    std::atomic<float> d_threshold;
    const uint64_t d_gap;
    const uint64_t d_max_length;
    const unsigned d_delay; // history() - 1: items before nitems_read(0) at in[0]
    thresh_scanner* d_scanner;

    std::vector<float> d_kept_values;     // scanner output, 2 floats per kept item
    std::vector<uint64_t> d_kept_indices; // scanner output, absolute item numbers

    uint64_t d_scanned = 0;     // items scanned so far (absolute)
    bool d_open = false;        // a run is being tracked
    uint64_t d_run_end = 0;     // one past its last kept item
    uint64_t d_piece_start = 0; // absolute offset of d_piece[0]
    std::vector<gr_complex> d_piece;
    std::vector<pending_tag> d_tags; // decided, on items not yet produced; ascending

    const pmt::pmt_t d_port;
    const pmt::pmt_t d_burst_key;
    const pmt::pmt_t d_start_key;
    const pmt::pmt_t d_length_key;
};

} // namespace thresh
} // namespace gr

#endif /* INCLUDED_THRESH_DETECTOR_IMPL_H */
