// What the tool and the viewer page both say of a document: the names of its
// format and interpolation methods, and the summary figures of a component.
#ifndef PELXAMESH_RENDER_SUMMARY_H
#define PELXAMESH_RENDER_SUMMARY_H

#include <math.h>
#include <stdint.h>

namespace render {

// The library's name of a format, as the tool and the viewer show it.
const char* formatName(int format);
// The library's name of a field's interpolation method, or "unknown".
const char* methodName(int method);

// Minimum, maximum and mean of the finite values of one component, and the
// counts of the others. The sum is compensated (Neumaier), so the mean of
// many values keeps its precision.
struct Summary {
    double min = INFINITY, max = -INFINITY, sum = 0, carry = 0;
    int64_t finite = 0, nan = 0, infinite = 0;

    void add(double v)
    {
        if (!isfinite(v)) {
            if (isnan(v))
                ++nan;
            else
                ++infinite;
            return;
        }
        if (v < min) min = v;
        if (v > max) max = v;
        double t = sum + v;
        carry += fabs(sum) >= fabs(v) ? (sum - t) + v : (v - t) + sum;
        sum = t;
        ++finite;
    }
    double mean() const { return finite ? (sum + carry) / (double)finite : NAN; }
};

}  // namespace render

#endif
