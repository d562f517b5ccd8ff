// SPDX-License-Identifier: MIT
// Every control of a pad typing keys (-axis, -button, -deadzone, none), keys held together as
// combinations, a key held by two controls held once; -show and -help.
#include "harness.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <set>

// The harness's Xvfb has the evdev map: the arrows, the buttons' default keys, and the letters
// and modifiers the cases name.
constexpr int up = 111, down = 116, left = 113, right = 114;
// A button without an option of its own types a default key, here 10 plus the button's number:
// button 0 gives code 10, button 5 gives 15, and a row below expects a plain 13 for button 3. The
// tests rely on that default wherever button(0, 1) appears with no mapping for it.
constexpr int b0 = 10, b5 = 15;
// These codes have to agree with the map of the test's X server, because the rows name the same
// key in two ways. "-axis 0 39 40" gives codes and "-axis 3 a d" gives names, yet both are checked
// against s, a and d from this line.
constexpr int q = 24, w = 25, a = 38, s = 39, d = 40, z = 52, x = 53, c = 54, v = 55;
constexpr int escape = 9, tab = 23, del = 119, ret = 36, space = 65;
// The value 37 is also written out in the arguments of the rows: "37+39" is expected to type
// control_l alone, so a change here has to be made there too.
constexpr int control_l = 37, shift_l = 50, alt_l = 64;
// These are the bits of the state field of an X key event: Shift is bit 0 and Control is bit 2.
// Bit 1 between them belongs to Lock. With both held the state is 1 + 4 = 5.
constexpr int shiftmask = 1 << 0, controlmask = 1 << 2;

// An axis value is a signed 16-bit number, so the negative end can reach -32768, one step past
// -full. A side counts as pushed only when the value lies beyond the dead zone, not on it: with a
// dead zone of 32766 the value 32766 types nothing and 32767 does.
constexpr int full = 32767; // a trigger pressed all the way, a stick pushed to its end
// The joystick driver sets the init bit on records that tell the present state, not a change. In
// the rows below such a record never presses a key, but it can release one: after axis(2, full),
// an init record with -full lets z go, and a later init record with full does not press it again.
constexpr uint8_t init_axis = type_init | type_axis, init_button = type_init | type_button;

// A row holds its name, the options, the records fed in and the key events expected. Controls
// still held after the last record are released then, axes by rising number and then buttons by
// rising number, so those releases belong in the list too. In the first row no dead zone is given:
// 100 releases z and 101 presses it, so the limit without the option is 100. Row order has no
// meaning, but the order of events within a row does.
static const translation cases[] = {
    // -axis: the triggers rest at -32767; a key on their upper side alone.
    {"left trigger",
     {"-axis", "2", "none", "z"},
     {axis(2, -full), axis(2, 0), axis(2, full), axis(2, 100), axis(2, 101), axis(2, -full)},
     {press(z), release(z), press(z), release(z)}},
    {"right trigger beside the left",
     {"-axis", "2", "none", "z", "-axis", "5", "none", "x"},
     {axis(5, full), axis(2, full), axis(5, -full), axis(2, -full)},
     {press(x), press(z), release(x), release(z)}},
    {"right stick WASD with a diagonal and a swing over",
     {"-axis", "3", "a", "d", "-axis", "4", "w", "s"},
     {axis(3, -900), axis(4, -900), axis(3, 900), axis(4, 0), axis(3, 0), axis(0, 900)},
     {press(a), press(w), release(a), press(d), release(w), release(d), press(right),
      release(right)}},
    {"axis 0 is left and right",
     {"-left", "38", "-axis", "0", "39", "40"},
     {axis(0, -900), axis(0, 900), axis(0, 0)},
     {press(s), release(s), press(d), release(d)}},
    {"left after axis 0 wins",
     {"-axis", "0", "39", "40", "-left", "38"},
     {axis(0, -900), axis(0, 900), axis(0, 0)},
     {press(a), release(a), press(d), release(d)}},
    {"axis 1 is up and down, none on a side",
     {"-up", "38", "-axis", "1", "none", "s"},
     {axis(1, -900), axis(1, 900), axis(1, 0)},
     {press(s), release(s)}},
    {"trigger held at start counts from its next change",
     {"-axis", "2", "none", "z"},
     {{init_axis, 2, full}, axis(2, full), axis(2, -full), axis(2, full)},
     {press(z), release(z), press(z), release(z)}},
    {"trigger let go while the driver dropped records",
     {"-axis", "2", "none", "z"},
     {axis(2, full), {init_axis, 2, -full}, button(0, 1), {init_axis, 2, full}},
     {press(z), release(z), press(b0), release(b0)}},
    {"axis key held at the end is released",
     {"-axis", "4", "w", "s", "-axis", "2", "none", "z"},
     {axis(4, 900), axis(2, full), button(0, 1), axis(1, -900)},
     {press(s), press(z), press(b0), press(up), release(up), release(z), release(s), release(b0)}},
    {"turbo leaves an axis alone",
     {"-axis", "2", "none", "z", "-turbo", "0"},
     {button(0, 1), axis(2, full), axis(2, -full), button(0, 0)},
     {press(b0), press(z), release(z), press(b0), release(b0)},
     std::vector<key>{press(b0), press(z), release(z), release(b0)}},
    // A file answers no map: its hat is axes 6 and 7.
    {"the hat its own keys beside -dpad",
     {"-dpad", "-axis", "6", "a", "d", "-axis", "7", "w", "s"},
     {axis(6, -full), axis(0, -900), axis(7, full), axis(6, 0), axis(0, 0), axis(7, 0)},
     {press(a), press(left), press(s), release(a), release(left), release(s)}},
    {"the hat's other axis stays the D-pad",
     {"-dpad", "-axis", "6", "a", "d"},
     {axis(7, -full), axis(6, full), axis(7, 0), axis(6, 0)},
     {press(up), press(d), release(up), release(d)}},
    {"deadzone 0",
     {"-deadzone", "0"},
     {axis(0, 0), axis(0, 1), axis(0, -1), axis(0, 0)},
     {press(right), release(right), press(left), release(left)}},
    {"deadzone 32766 leaves only the ends",
     {"-deadzone", "32766", "-axis", "2", "none", "z", "-dpad"},
     {axis(0, 32766), axis(0, -32766), axis(2, 32766), axis(6, 32766), axis(0, full),
      axis(0, -32768), axis(2, full), axis(0, 0), axis(2, 0)},
     {press(right), release(right), press(left), press(z), release(left), release(z)}},
    {"deadzone 1000 on every axis",
     {"-deadzone", "1000", "-axis", "3", "a", "d", "-dpad"},
     {axis(1, 1000), axis(3, -1000), axis(7, 1000), axis(1, 1001), axis(3, -1001), axis(7, -1001),
      axis(1, 0), axis(3, 0), axis(7, 0)},
     {press(down), press(a), press(up), release(down), release(a), release(up)}},

    // -button, and buttons above the first sixteen.
    {"button above 15",
     {"-button", "20", "z"},
     {button(20, 1), button(21, 1), button(20, 0), button(255, 1)},
     {press(z), release(z)}},
    {"button below 16 the later of -buttons and -button",
     {"-button", "1", "z", "-buttons", "x", "-button", "0", "a"},
     {button(0, 1), button(1, 1), button(0, 0), button(1, 0)},
     {press(a), press(z), release(a), release(z)}},
    {"turbo on a button above 15",
     {"-button", "20", "z", "-turbo", "20"},
     {button(20, 1), button(0, 1), button(0, 0), button(20, 0)},
     {press(z), press(b0), release(b0), press(b0), release(b0), press(z), release(z)},
     std::vector<key>{press(z), press(b0), release(b0), press(b0), release(b0), release(z)}},
    {"turbo types a button above 15",
     {"-button", "20", "z", "-turbo", "0"},
     {button(0, 1), button(20, 1), button(20, 0), button(0, 0)},
     {press(b0), press(z), release(z), press(z), release(z), press(b0), release(b0)},
     std::vector<key>{press(b0), press(z), release(z), press(z), release(z), release(b0)}},
    {"button above 15 held at the end is released",
     {"-button", "200", "z"},
     {button(200, 1), button(3, 1)},
     {press(z), press(13), release(13), release(z)}},
    // The last of the numbers: the releases at the end run to it.
    {"button 255 held at the end is released",
     {"-button", "255", "z"},
     {button(255, 1)},
     {press(z), release(z)}},
    {"none in the buttons list",
     {"-buttons", "space", "none", "Return"},
     {button(1, 1), button(0, 1), button(2, 1), button(1, 0), button(0, 0), button(2, 0)},
     {press(space), press(ret), release(space), release(ret)}},
    {"none for a direction and a button",
     {"-up", "none", "-button", "3", "none"},
     {axis(1, -900), button(3, 1), axis(1, 900), axis(1, 0), button(3, 0)},
     {press(down), release(down)}},

    // Combinations: pressed in order, released in reverse.
    {"combination on a button",
     {"-button", "7", "Control_L+s"},
     {button(7, 1), button(7, 0)},
     {press(control_l), press(s), release(s), release(control_l)}},
    {"combination on a direction",
     {"-up", "Shift_L+Tab"},
     {axis(1, -900), axis(1, 0)},
     {press(shift_l), press(tab), release(tab), release(shift_l)}},
    {"combination of three on an axis side",
     {"-axis", "2", "none", "Control_L+Alt_L+Delete"},
     {axis(2, full), axis(2, -full)},
     {press(control_l), press(alt_l), press(del), release(del), release(alt_l),
      release(control_l)}},
    {"combination with a code",
     {"-buttons", "Control_L+39"},
     {button(0, 1), button(0, 0)},
     {press(control_l), press(s), release(s), release(control_l)}},
    // A digit there is a code, Escape's, though "9" is the name of a key too (18 on this map).
    {"a one-digit code inside a combination",
     {"-button", "7", "Control_L+9"},
     {button(7, 1), button(7, 0)},
     {press(control_l), press(escape), release(escape), release(control_l)}},
    {"a combination of eight keys, as many as one control holds",
     {"-button", "1", "a+s+d+z+x+c+v+q"},
     {button(1, 1), button(1, 0)},
     {press(a), press(s), press(d), press(z), press(x), press(c), press(v), press(q), release(q),
      release(v), release(c), release(x), release(z), release(d), release(s), release(a)}},
    {"a word that begins with a digit is one code",
     {"-buttons", "37+39"},
     {button(0, 1), button(0, 0)},
     {press(control_l), release(control_l)}},
    {"combination held at the end is released in reverse",
     {"-button", "7", "Control_L+Shift_L+z"},
     {button(7, 1)},
     {press(control_l), press(shift_l), press(z), release(z), release(shift_l),
      release(control_l)}},
    // A key held by two controls goes down at the first and up at the last.
    {"two combinations share a modifier, let go in order",
     {"-buttons", "Control_L+c", "Control_L+v"},
     {button(0, 1), button(1, 1), button(0, 0), button(1, 0)},
     {press(control_l), press(c), press(v), release(c), release(v), release(control_l)}},
    {"two combinations share a modifier, let go in reverse",
     {"-buttons", "Control_L+c", "Control_L+v"},
     {button(0, 1), button(1, 1), button(1, 0), button(0, 0)},
     {press(control_l), press(c), press(v), release(v), release(c), release(control_l)}},
    {"a modifier alone and in a combination",
     {"-buttons", "Control_L", "Control_L+s"},
     {button(0, 1), button(1, 1), button(1, 0), button(1, 1), button(0, 0), button(1, 0)},
     {press(control_l), press(s), release(s), press(s), release(s), release(control_l)}},
    {"the combination first, then the modifier alone",
     {"-buttons", "Control_L", "Control_L+s"},
     {button(1, 1), button(0, 1), button(1, 0), button(0, 0)},
     {press(control_l), press(s), release(s), release(control_l)}},
    {"two buttons of one key hold it once",
     {"-buttons", "38", "38"},
     {button(0, 1), button(1, 1), button(0, 0), button(1, 0), button(1, 1), button(0, 1)},
     {press(a), release(a), press(a), release(a)}},
    {"a direction and a button of one key",
     {"-up", "a", "-buttons", "a"},
     {axis(1, -900), button(0, 1), axis(1, 0), button(0, 0)},
     {press(a), release(a)}},
    {"a shared key held at the end is released once",
     {"-buttons", "Control_L+c", "Control_L+v", "-axis", "2", "none", "Control_L"},
     {button(0, 1), axis(2, full), button(1, 1)},
     {press(control_l), press(c), press(v), release(c), release(v), release(control_l)}},
    {"turbo types a combination",
     {"-button", "7", "Control_L+s", "-turbo", "5"},
     {button(5, 1), button(7, 1), button(7, 0), button(5, 0)},
     {press(b5), press(control_l), press(s), release(s), release(control_l), press(control_l),
      press(s), release(s), release(control_l), press(b5), release(b5)},
     std::vector<key>{press(b5), press(control_l), press(s), release(s), release(control_l),
                      press(control_l), press(s), release(s), release(control_l), release(b5)}},
    // Turbo's keystroke leaves a key that another control holds as it is; the key comes up
    // when that control lets go.
    {"turbo keystroke of a key another holds",
     {"-buttons", "Control_L", "Control_L+s", "-turbo", "5"},
     {button(0, 1), button(5, 1), button(1, 1), button(5, 0), button(0, 0), button(1, 0)},
     {press(control_l), press(b5), press(s), release(s), press(b5), release(b5), release(control_l),
      release(s), release(control_l)},
     std::vector<key>{press(control_l), press(b5), press(s), release(s), release(b5),
                      release(control_l)}},
    {"turbo keystroke of a key the turbo button holds",
     {"-buttons", "a", "0", "0", "0", "0", "a", "-turbo", "5"},
     {button(5, 1), button(0, 1), button(0, 0), button(5, 0)},
     {press(a), press(a), release(a)},
     std::vector<key>{press(a), release(a)}},
};

// The parameter pairs one row of the table with one way of sending. The fixture keeps no state of
// its own, so no case depends on another having run before it.
class translate : public testing::TestWithParam<std::tuple<translation, mode>>
{
};

// The turbo rows carry a second list of expected events. The first has a press for a key that is
// already down, and in one row a release for a key that is already up; the second leaves these
// out. For "turbo leaves an axis alone" the first list has b0 pressed twice before its release,
// and the second has it pressed once. A new turbo row needs both lists if the two ways of sending
// differ in this manner.
TEST_P(translate, sendskeys)
{
        // The names bind to the parts of the parameter itself, without a copy. GoogleTest keeps
        // the parameter alive for as long as the test runs.
        const auto &[t, m] = GetParam();
        expecttranslation(t, m);
}

// Combine forms the full product, so each row runs twice, once for each way of sending. GoogleTest
// wants every test name in a suite to be unique and made of letters, digits and underscores, so
// two rows must not share a name.
INSTANTIATE_TEST_SUITE_P(table, translate,
                         testing::Combine(testing::ValuesIn(cases),
                                          testing::Values(viasend, viaxtest)),
                         bynameandmode());

// A program reads the modifiers of a sent key from its state, not from the keys it saw before:
// each sent event carries those held just before it, as the server's own events do.
TEST(sent, stateHoldsTheModifiersHeld)
{
        // Button 0 holds Shift from the first record to the last, while Control comes and goes
        // with button 1. The s of button 2 is typed after that, so it shows that Control has left
        // the state again and Shift has not.
        session got = replay(
            {button(0, 1), button(1, 1), button(1, 0), button(2, 1), button(2, 0), button(0, 0)},
            {"-buttons", "Shift_L", "Control_L+a", "s"});
        EXPECT_EQ(got.run.status, 0) << got.run.err;
        // The state is the one just before the event, so a modifier is missing from its own press
        // and present in its own release. Shift goes down with state 0 and comes up with state 1;
        // a goes down with 1 | 4 = 5, and Control comes up with 5 as well.
        const struct {
                key k;
                int state;
        } want[] = {
            {press(shift_l), 0},
            {press(control_l), shiftmask},
            {press(a), shiftmask | controlmask},
            {release(a), shiftmask | controlmask},
            {release(control_l), shiftmask | controlmask},
            {press(s), shiftmask},
            {release(s), shiftmask},
            {release(shift_l), shiftmask},
        };
        // This has to stop the test when it fails, because the loop below indexes the recorded
        // events by the length of the expected list.
        ASSERT_EQ(got.events.size(), std::size(want));
        for (size_t i = 0; i < std::size(want); i++) {
                // The helper takes a list of events, so the single event is wrapped in one and the
                // first key of the answer is compared.
                EXPECT_EQ(keysof({got.events[i]})[0], want[i].k) << i;
                // Base 16 reads the text with or without a leading 0x. Text without any digits
                // makes stoi throw, which GoogleTest reports as a failure of this test.
                EXPECT_EQ(std::stoi(got.events[i]["state"], nullptr, 16), want[i].state) << i;
        }
}

// One command line that must be turned down, with the complete text expected on the error stream.
// The text is compared whole, so a new row has to give the newline and the exact spelling.
struct refused {
        const char *name;
        std::vector<std::string> args;
        std::string err; // the usage line follows where the value is missing
        // When this is set, the row's arguments are also run exactly as they stand, with no device
        // added. The row with the unknown option Control_L+ sets it too, since its message is
        // followed by the usage line as well.
        bool usage = false;
};

// Many numeric rows stand one step past a limit: button 256 and dead zone 32767 are refused here,
// while the table above accepts 255 and 32766. In the same way nine keys in one combination are
// refused and eight are accepted. Rows with a bad axis for -pointer or -wheel also pass -xtest, so
// that the refusal of the mouse for sent events cannot be the message they get. For a direction
// the message leaves out the bad word; for -axis and -button it repeats it.
static const refused refusals[] = {
    {"axis missing", {"-axis"}, "tarvik: axis for -axis missing\n", true},
    {"axis keys missing", {"-axis", "2"}, "tarvik: Keycode for -axis missing\n", true},
    {"axis high key missing", {"-axis", "2", "a"}, "tarvik: Keycode for -axis missing\n", true},
    {"axis 256", {"-axis", "256", "a", "d"}, "tarvik: Bad axis 256 for -axis\n"},
    {"axis -1", {"-axis", "-1", "a", "d"}, "tarvik: Bad axis -1 for -axis\n"},
    {"axis not a number", {"-axis", "x", "a", "d"}, "tarvik: Bad axis x for -axis\n"},
    {"axis half a number", {"-axis", "3x", "a", "d"}, "tarvik: Bad axis 3x for -axis\n"},
    // Decimal digits only, unlike the numbers of the directions: no sign, no white space.
    {"axis with a plus sign", {"-axis", "+3", "a", "d"}, "tarvik: Bad axis +3 for -axis\n"},
    {"axis side no key",
     {"-axis", "2", "a", "nosuchkey"},
     "tarvik: Bad Keycode nosuchkey for -axis\n"},
    {"axis side code 0", {"-axis", "2", "0", "d"}, "tarvik: Bad Keycode 0 for -axis\n"},
    {"button missing", {"-button"}, "tarvik: button for -button missing\n", true},
    {"button key missing", {"-button", "3"}, "tarvik: Keycode for -button missing\n", true},
    {"button 256", {"-button", "256", "a"}, "tarvik: Bad button 256 for -button\n"},
    {"button no key", {"-button", "3", "-verbose"}, "tarvik: Bad Keycode -verbose for -button\n"},
    // As for -axis and the directions, code 0 is no key.
    {"button key code 0", {"-button", "3", "0"}, "tarvik: Bad Keycode 0 for -button\n"},
    {"deadzone missing", {"-deadzone"}, "tarvik: dead zone for -deadzone missing\n", true},
    {"deadzone 32767", {"-deadzone", "32767"}, "tarvik: Bad dead zone 32767 for -deadzone\n"},
    {"deadzone -1", {"-deadzone", "-1"}, "tarvik: Bad dead zone -1 for -deadzone\n"},
    {"deadzone not a number", {"-deadzone", "wide"}, "tarvik: Bad dead zone wide for -deadzone\n"},
    {"deadzone with a space first",
     {"-deadzone", " 50"},
     "tarvik: Bad dead zone  50 for -deadzone\n"},
    {"pointer missing", {"-pointer"}, "tarvik: axis for -pointer missing\n", true},
    {"pointer's second axis missing",
     {"-pointer", "3"},
     "tarvik: axis for -pointer missing\n",
     true},
    {"pointer 256", {"-xtest", "-pointer", "256", "1"}, "tarvik: Bad axis 256 for -pointer\n"},
    {"pointer +1", {"-xtest", "-pointer", "0", "+1"}, "tarvik: Bad axis +1 for -pointer\n"},
    {"pointer's axis a key", {"-xtest", "-pointer", "a", "1"}, "tarvik: Bad axis a for -pointer\n"},
    {"wheel missing", {"-wheel", "3"}, "tarvik: axis for -wheel missing\n", true},
    {"wheel -1", {"-xtest", "-wheel", "-1", "4"}, "tarvik: Bad axis -1 for -wheel\n"},
    {"speed missing", {"-speed"}, "tarvik: speed for -speed missing\n", true},
    {"speed 0", {"-xtest", "-speed", "0"}, "tarvik: Bad speed 0 for -speed\n"},
    {"speed 20001", {"-speed", "20001"}, "tarvik: Bad speed 20001 for -speed\n"},
    {"speed 1e3", {"-speed", "1e3"}, "tarvik: Bad speed 1e3 for -speed\n"},
    {"speed with a blank", {"-speed", " 50"}, "tarvik: Bad speed  50 for -speed\n"},
    {"wheelspeed missing", {"-wheelspeed"}, "tarvik: speed for -wheelspeed missing\n", true},
    {"wheelspeed 0", {"-wheelspeed", "0"}, "tarvik: Bad speed 0 for -wheelspeed\n"},
    {"wheelspeed 1001", {"-wheelspeed", "1001"}, "tarvik: Bad speed 1001 for -wheelspeed\n"},
    {"curve missing", {"-curve"}, "tarvik: curve for -curve missing\n", true},
    {"curve below 1", {"-curve", "0.99"}, "tarvik: Bad curve 0.99 for -curve\n"},
    {"curve above 4", {"-curve", "4.01"}, "tarvik: Bad curve 4.01 for -curve\n"},
    {"curve with a point and nothing after", {"-curve", "1."}, "tarvik: Bad curve 1. for -curve\n"},
    {"curve with nothing before the point", {"-curve", ".5"}, "tarvik: Bad curve .5 for -curve\n"},
    {"curve with a comma", {"-curve", "2,5"}, "tarvik: Bad curve 2,5 for -curve\n"},
    {"curve in another notation", {"-curve", "2e0"}, "tarvik: Bad curve 2e0 for -curve\n"},
    {"curve empty", {"-curve", ""}, "tarvik: Bad curve  for -curve\n"},
    // Sent events are key events for the focus window: the mouse needs another way out.
    {"pointer sent", {"-pointer", "0", "1"}, "tarvik: the mouse needs -xtest or -uinput\n"},
    {"wheel sent", {"-wheel", "3", "none"}, "tarvik: the mouse needs -xtest or -uinput\n"},
    {"mouse button sent",
     {"-button", "0", "BTN_LEFT"},
     "tarvik: the mouse needs -xtest or -uinput\n"},
    {"wheel step sent",
     {"-axis", "5", "none", "Control_L+wheel_up"},
     "tarvik: the mouse needs -xtest or -uinput\n"},
    {"a mouse key is no keysym", {"-up", "BTN_FORWARD"}, "tarvik: Bad Keycode for -up\n"},
    // A combination with an empty part, or a part that is no key, is no key.
    {"direction ends in plus", {"-up", "Control_L+"}, "tarvik: Bad Keycode for -up\n"},
    {"direction begins with plus", {"-left", "+a"}, "tarvik: Bad Keycode for -left\n"},
    {"direction with a doubled plus", {"-down", "Control_L++s"}, "tarvik: Bad Keycode for -down\n"},
    {"button with a part that is no key",
     {"-button", "7", "Control_L+nosuchkey"},
     "tarvik: Bad Keycode Control_L+nosuchkey for -button\n"},
    {"axis with a part that is no key",
     {"-axis", "2", "none", "z+"},
     "tarvik: Bad Keycode z+ for -axis\n"},
    {"buttons list ends at a bad combination",
     {"-buttons", "a", "Control_L+", "b"},
     "tarvik: unknown option Control_L+\n",
     true},
    {"too many keys at once",
     {"-button", "1", "a+b+c+d+e+f+g+h+i"},
     "tarvik: Bad Keycode a+b+c+d+e+f+g+h+i for -button\n"},
    // Found in the server's map only once the display is open.
    {"a name the map lacks inside a combination",
     {"-button", "7", "Control_L+ssharp"},
     "tarvik: no key for ssharp in the X server's map\n"},
    {"a name the map lacks after a code",
     {"-up", "Shift_L+37+ssharp"},
     "tarvik: no key for ssharp in the X server's map\n"},
    {"the first of two names the map lacks in one combination",
     {"-button", "7", "Control_L+ssharp+EuroSign"},
     "tarvik: no key for ssharp in the X server's map\n"},
};

class refuse : public testing::TestWithParam<refused>
{
};

// The recorder runs before the program starts and until after it has ended, so a key typed at any
// moment of the run would be seen. A refusal has to leave three traces: status 1, the exact error
// text and an empty standard output.
TEST_P(refuse, withItsLine)
{
        const refused &r = GetParam();
        std::vector<std::string> args = r.args;
        // Both records would type something with the default keys, button 0 its code 10 and axis 0
        // at 900 the right arrow. An empty recording therefore means that the program stopped
        // before it acted on the input, not that there was nothing to type.
        args.insert(args.end(), {"-device", tempfile(encode({button(0, 1), axis(0, 900)}))});
        // With "-button 3" followed by "-device", the program would take "-device" as the key and
        // complain of a bad Keycode, as the row with -verbose shows, instead of reporting the
        // missing value.
        if (r.usage)
                args = r.args; // the missing value must be the last word
        recorder rec;
        startrecorder(rec);
        result run = runtarvik(args);
        EXPECT_TRUE(stoprecorder(rec).empty()) << "nothing is typed";
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, r.usage ? r.err + usageof("tarvik") : r.err);
        EXPECT_EQ(run.out, "");
}

// These rows run once each, without a way of sending as a second parameter; a row that needs
// -xtest names it among its own arguments.
INSTANTIATE_TEST_SUITE_P(table, refuse, testing::ValuesIn(refusals), byname());

// Each key of a combination is checked against the range of -xtest, as a single key is.
TEST(xtest, everyKeyOfACombinationIsInRange)
{
        // Control_L is inside the range and comes first, so the expected message can only come
        // from a check that goes on to the second key.
        result run = runtarvik({"-xtest", "-button", "30", "Control_L+300", "-device",
                                tempfile(encode({button(30, 1)}))});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "tarvik: key code 300 is outside the X server's range 8 to 255\n");
}

// And against -uinput's, before anything is opened.
TEST(uinput, everyKeyOfEveryControlIsInRange)
{
        // Each run hides the bad code in a different place: the second side of an axis, the second
        // key of a combination and the first side of an axis. Code 8 is within the range of
        // -xtest, which starts at 8, but below that of -uinput, which starts at 9.
        const std::vector<std::string> runs[] = {
            {"-uinput", "-axis", "3", "a", "300"},
            {"-uinput", "-button", "40", "Shift_L+300"},
            {"-uinput", "-axis", "1", "8", "none"},
        };
        // Entry i is the code that run i must be refused for, so the two arrays have to be changed
        // together.
        const char *outside[] = {"300", "300", "8"};
        for (size_t i = 0; i < std::size(runs); i++) {
                std::vector<std::string> args = runs[i];
                // The path does not exist, so if the device were opened before the keys were
                // checked, the error would be about the device and the comparison below would
                // fail.
                args.insert(args.end(), {"-device", "/nonexistent/js0"});
                // A spawned run has to be waited for before its result is known, while runtarvik
                // returns the result itself. Both branches end in the same type, so one set of
                // checks serves for either.
                result run = canprivatedev()
                                 ? waittarvik(spawnprivatedev(absent, args, {"DISPLAY"}))
                                 : runtarvik(args, "tarvik", {"DISPLAY"});
                EXPECT_EQ(run.status, 1) << i;
                EXPECT_EQ(run.err, std::string("tarvik: key code ") + outside[i] +
                                       " is outside -uinput's range 9 to 255\n");
        }
}

// -show on a file: no maps, so numbers only; no display is opened, nothing is typed.
TEST(show, aFileShowsNumbers)
{
        // The records cover what the display has to tell apart: initial states, changes, a button
        // above 15 and an unknown type. 0x05 has the button bit set together with another one, so
        // it must not pass for a button. The axis value -3 is far inside the usual dead zone and
        // is still expected in the output.
        std::string device = tempfile(encode({{init_axis, 0, -3},
                                              {init_button, 4, 1},
                                              axis(3, -12000),
                                              button(4, 0),
                                              button(20, 1),
                                              {0x05, 9, 7}}));
        // The key name w would have to be looked up in the server's map before it could be typed.
        // Status 0 with an empty error stream shows that -show gets by without that lookup.
        result run = runtarvik({"-show", "-verbose", "-up", "w", "-device", device}, "tarvik",
                               {"DISPLAY=:5999"});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        // The path is joined in because the temporary file's name is not fixed. The lines that
        // follow keep the order of the records, and only those with the init bit end in "initial".
        EXPECT_EQ(run.out, "device " + device +
                               ": no joystick maps, numbers only\n"
                               "profile none\n"
                               "axis 0 -3 initial\n"
                               "button 4 1 initial\n"
                               "axis 3 -12000\n"
                               "button 4 0\n"
                               "button 20 1\n"
                               "type 0x05 9 7\n");
}

// The options of the manual page's synopsis, each as the word that the program takes: the word
// after each Fl.
static std::set<std::string> synopsisoptions()
{
        // A page that cannot be opened gives no lines and so an empty set, not an error here; the
        // caller checks the size of the set for that reason.
        std::ifstream page(TARVIK_MANPAGE);
        std::set<std::string> options;
        bool in = false;
        for (std::string line; std::getline(page, line);) {
                // Each section heading sets the flag anew, so the heading after SYNOPSIS switches
                // it off and options mentioned in later sections are not collected.
                if (line.starts_with(".Sh"))
                        in = line == ".Sh SYNOPSIS";
                std::istringstream words(line);
                // The previous word starts out empty on each line, so a flag macro at the end of
                // one line does not reach into the next. From ".Op Fl axis Ar n" the loop takes
                // "axis", whose previous word is "Fl", and stores "-axis". The second form, ".Fl",
                // is the macro at the start of a line.
                for (std::string word, last; in && words >> word; last = word) {
                        if (last == "Fl" || last == ".Fl")
                                options.insert("-" + word);
                }
        }
        return options;
}

// The parameter is one of the spellings of the help option. It is a plain pointer, so the text has
// to outlive the tests, as string literals do.
class helped : public testing::TestWithParam<const char *>
{
};

TEST_P(helped, listsEveryOption)
{
        // The unknown option comes after the help option and would be an error by itself. Status 0
        // and an empty error stream show that the help option ends the run before the next word is
        // judged.
        result run = runtarvik({GetParam(), "-unknown"}, "tarvik", {"DISPLAY=:5999"});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        std::string usage = usageof("tarvik");
        // This must end the test when it fails: the next substr throws if the output is shorter
        // than the usage line, whereas the one here just returns what there is.
        ASSERT_EQ(run.out.substr(0, usage.size()), usage) << "the usage line first";
        std::string list = run.out.substr(usage.size());
        std::set<std::string> options = synopsisoptions();
        // With an empty set the loop over the synopsis further down would compare nothing and
        // pass.
        EXPECT_GT(options.size(), 10u) << "the synopsis was not read";
        // An option's line: two spaces, the option with its values (or several, joined by
        // ", "), two spaces or more, what it does. Each option is named on one line only.
        std::multiset<std::string> listed;
        size_t lines = 0;
        std::istringstream in(list);
        // The count goes up in the loop's own step, so lines that are left early by the continue
        // are counted as well.
        for (std::string line; std::getline(in, line); lines++) {
                EXPECT_LE(line.size(), 80u) << line;
                if (!line.starts_with("  -"))
                        continue;
                // The search starts after the indent, or it would find the indent itself. In "
                // -up key  text" the next double space is at 9, so 9 - 2 = 7 characters are taken:
                // "-up key". If there is no double space, the count becomes huge and substr stops
                // at the end of the line.
                std::istringstream head(line.substr(2, line.find("  ", 2) - 2));
                for (std::string word; head >> word;) {
                        // The comma has to go before the word is stored, since "-h," would not
                        // match "-h" from the synopsis.
                        if (word.ends_with(","))
                                word.pop_back();
                        // Words without a leading dash are the values of an option and are passed
                        // over. The set keeps duplicates, so an option named on two lines has a
                        // count of 2 and fails the check for exactly 1 below.
                        if (word.starts_with("-"))
                                listed.insert(word);
                }
        }
        // The 1 stands for the usage line, which was cut off before the lines were counted. A list
        // of 23 lines just fits: 23 + 1 = 24.
        EXPECT_LE(lines + 1, 24u) << "one screen";
        for (const std::string &o : options)
                EXPECT_EQ(listed.count(o), 1u) << o << " is in the synopsis, not in the help";
        // And the other way: every option of the table, which -help lists, has its place in
        // the manual page.
        for (const std::string &o : listed)
                EXPECT_EQ(options.count(o), 1u) << o << " is in the help, not in the synopsis";
}

INSTANTIATE_TEST_SUITE_P(words, helped, testing::Values("-h", "-help", "--help"),
                         [](const testing::TestParamInfo<const char *> &info) {
                                 // A dash is not allowed in a GoogleTest name, so the spellings
                                 // cannot be used as they are. The names made from "-help" and
                                 // "--help" also have to differ, as duplicates are refused.
                                 return testname(info.param);
                         });
