// SPDX-License-Identifier: MIT
// The motion: the axes of -pointer and -wheel into reports of the pointer and the wheel, one a
// tick at a steady rate while any of them is past the dead zone, with the fractions of a
// count carried from report to report.
#include "output.h"
#include "tarvik.h"

#include <cmath>

static constexpr double fullpush = 32767;
static constexpr double ns_per_s = 1e9;

// What each slot moves in a report, and which way a positive value moves it: right and down for
// the pointer, right for the wheel across, and down, a negative step, for the wheel up and down.
static int *field(movement &m, int slot)
{
        switch (slot) {
        case pointer_across:
                return &m.x;
        case pointer_updown:
                return &m.y;
        case wheel_across:
                return &m.hires[wheel_horizontal];
        default:
                return &m.hires[wheel_vertical];
        }
}
static constexpr int direction[nslots] = {1, 1, 1, -1};

// The slot's motion a report at value: 0 inside the dead zone, beyond it growing with the push
// along the curve to the full speed at the edge.
static double rateof(int slot, int value)
{
        int pushed = value < 0 ? -value : value;
        if (pushed <= deadzone)
                return 0;
        double f = (pushed - deadzone) / (fullpush - deadzone);
        if (f > 1)
                f = 1; // -32768
        double full = slot < wheel_across ? speed : wheelspeed * static_cast<double>(hirespernotch);
        double r = full * std::pow(f, curve) * (reportperiod_ns / ns_per_s);
        return value < 0 ? -r * direction[slot] : r * direction[slot];
}

void movepointer(inputstate *s, int ticks)
{
        movement m = {};
        bool any = false;
        for (int slot = 0; slot < nslots; slot++) {
                if (s->rate[slot] == 0)
                        continue;
                // Whole counts leave, the fraction waits for the next report: a light push
                // moves slowly but surely, and a steady one by steps one count apart at most.
                double amount = s->carried[slot] + s->rate[slot] * ticks;
                double whole = std::trunc(amount);
                s->carried[slot] = amount - whole;
                *field(m, slot) = static_cast<int>(whole);
                any = any || whole != 0;
        }
        // The classic wheel's notches, each time the fine one has moved a whole notch's worth
        // one way; turning back starts afresh.
        for (int w = 0; w < nwheels; w++) {
                int &left = s->notchhires[w];
                if ((left > 0 && m.hires[w] < 0) || (left < 0 && m.hires[w] > 0))
                        left = 0;
                left += m.hires[w];
                m.notches[w] = left / hirespernotch;
                left %= hirespernotch;
        }
        if (any)
                out->move(m);
}

void moveslot(inputstate *s, int slot, int value)
{
        bool was = s->moving;
        s->rate[slot] = rateof(slot, value);
        if (s->rate[slot] == 0) {
                // Back inside the dead zone: what was left of a count is dropped.
                s->carried[slot] = 0;
                if (slot >= wheel_across)
                        s->notchhires[slot - wheel_across] = 0;
        }
        s->moving = false;
        for (double r : s->rate)
                s->moving = s->moving || r != 0;
        // From rest the first report leaves at once, not a tick later; the ticks follow.
        if (!was && s->moving)
                movepointer(s, 1);
}

// As reported in an initial-state record: an axis that moves may have come back while the
// driver dropped records, or moved on; one at rest does not start, as a key is not pressed.
void settleslot(inputstate *s, int slot, int value)
{
        if (s->rate[slot] != 0)
                moveslot(s, slot, value);
}
