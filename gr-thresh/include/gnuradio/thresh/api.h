/* Export macro of libgnuradio-thresh (libthresh's thresh.h owns THRESH_API). */
#ifndef INCLUDED_GR_THRESH_API_H
#define INCLUDED_GR_THRESH_API_H

#include <gnuradio/attributes.h>

#ifdef gnuradio_thresh_EXPORTS
#define GR_THRESH_API __GR_ATTR_EXPORT
#else
#define GR_THRESH_API __GR_ATTR_IMPORT
#endif

#endif /* INCLUDED_GR_THRESH_API_H */
