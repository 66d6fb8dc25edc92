/* -*- c++ -*- */
#ifndef INCLUDED_THRESH_DETECTOR_H
#define INCLUDED_THRESH_DETECTOR_H

#include <gnuradio/block.h>
#include <gnuradio/thresh/api.h>

#include <cstdint>

namespace gr {
namespace thresh {

/*!
 * \brief Tags the runs of kept samples (magnitude above a threshold) and sends each run as a PDU.
 * \ingroup thresh
 *
 * One complex input and one complex output that carries the input unchanged, item for item.
 * A sample (x, y) is kept when fl(fl(x*x) + fl(y*y)) > fl(threshold*threshold): single-precision
 * products and sum, strict comparison, so a NaN sample is never kept. Two kept samples a < b
 * are in one run when at most `gap` samples lie between them (b - a - 1 <= gap; gap 0: only
 * adjacent ones); a run spans its first to its last kept sample.
 *
 * Runs are made by the library's run tracker (thresh_tracker_scan), as thresh-detect makes them.
 *
 * Stream tags with key "burst" (the key of GNU Radio's burst tagger, which flowgraphs key on):
 * PMT true on a run's first sample, false on the sample after its last. Message port "pdus":
 * one PDU per run once it is complete,
 * (dict {start: uint64 absolute sample offset, length: uint64, peak_db: double,
 * mean_db: double} . c32vector of the run's samples); peak_db and mean_db are 10 log10 of the
 * largest and of the mean x*x + y*y (in double, full scale 1.0) over the PDU's samples, those
 * between kept ones included: the run's figures. A run longer than `max_length` goes out in
 * fragments of at most `max_length` samples, each with its own start and the figures of its
 * own samples. A run still open when the input ends is sent then; one still open when the
 * flowgraph is stopped is sent from stop(). PDUs go out in order, in batches: at most 10 ms
 * after the first of a batch (256 PDUs or 2^20 samples at most), at once when the input ends
 * and from stop().
 *
 * An item leaves the block once its tags are known: while a run may still grow, the items
 * after its last kept sample (at most `gap` of them) wait in the block, which takes in every
 * item it is offered, so that the upstream block never runs out of room. That is why `gap`
 * stops at 2^24 here, where the library's tracker takes up to 2^64 - 1: the waiting items are
 * held in memory, 8 bytes each (128 MiB at 2^24), and at the tracker's widest gap no item
 * would ever leave the block.
 *
 * With `pfa` above 0 the threshold follows the noise floor instead: each floor window of
 * 1,048,576 items (THRESH_FLOOR_WINDOW, at fixed item numbers) gets the threshold that keeps
 * noise with probability `pfa` per sample, from the floor the library measures over the
 * windows before it (thresh_floor_scan's rule, the runs of thresh-detect --pfa). The items of
 * the stream's first window wait in the block until it is measured (at most one window more
 * is held, 8 MiB); each PDU then also carries floor_db (10 log10 of the floor N0 of the window
 * of its run's start) and threshold_db (20 log10 of that window's threshold).
 *
 * Offsets are GNU Radio's item numbers (nitems_read, nitems_written). lock()/unlock(), like
 * stop() and start() of the top block, restarts every block: GNU Radio numbers items from 0
 * again and drops the items in its buffers. A run open then ends there (its PDU is sent from stop()), the items the
 * block was holding are dropped like GNU Radio's, and the next run is numbered afresh.
 */
class GR_THRESH_API detector : virtual public gr::block
{
public:
    typedef std::shared_ptr<detector> sptr;

    /*!
     * \brief A detector for magnitudes above `threshold`, merging kept samples with at most
     * `gap` samples between them into one run and sending runs in PDUs of at most
     * `max_length` samples. Each scan runs on `threads` threads (0: the library's default team,
     * OMP_NUM_THREADS or the cores; more than 64 run as 64); the library's threads sleep
     * between work calls. The runs are the same for every team.
     *
     * `pfa` 0 uses `threshold`; a `pfa` in (0, 1) sets each floor window's threshold from the
     * noise floor instead (see above).
     *
     * Throws std::invalid_argument when max_length is 0, gap exceeds 16,777,216 (2^24, the
     * most items the block holds back while a run may still grow), threads is negative or pfa
     * is not 0 and not in (0, 1).
     */
    static sptr make(float threshold,
                     uint64_t gap = 0,
                     uint64_t max_length = 1048576,
                     int threads = 0,
                     double pfa = 0);

    //! The false-alarm probability per sample the thresholds follow; 0: the magnitude threshold.
    virtual double pfa() const = 0;
    //! Threshold for the samples not yet scanned (with pfa 0); safe to call from any thread.
    virtual void set_threshold(float threshold) = 0;
    //! The threshold the next scan uses.
    virtual float threshold() const = 0;
    virtual uint64_t gap() const = 0;
    virtual uint64_t max_length() const = 0;
    //! The threads each scan runs on as given (0: the default team).
    virtual int threads() const = 0;
};

} // namespace thresh
} // namespace gr

#endif /* INCLUDED_THRESH_DETECTOR_H */
