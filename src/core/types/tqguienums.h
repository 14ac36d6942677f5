#pragma once

// Display enumerations of widgets. The variant registry knows them (the first three with text
// forms in both directions, the flag enumerations through their TqFlagSet), so they live in the
// value layer. Each is held in a fixed-width integer: every value of that integer is a valid
// value of the enumeration, only the listed ones have a name.

enum class CursorType : int {
    Arrow = 0,
    Hand = 1,
    IBeam = 2,
    Cross = 3,
    Wait = 4,
    SizeAll = 5,
    SizeNS = 6,
    SizeWE = 7,
    SizeNWSE = 8,
    SizeNESW = 9,
    Default = 10,
};

enum class FocusPolicyEnum : int {
    Accept = 0,
    Strong = 1,
    NoFocus = 2,
};

enum class EchoModeEnum : int {
    NormalEcho = 0,
    NoEcho = 1,
    PasswordEcho = 2,
    PasswordEchoOnEdit = 3,
};

// Text layout flags, combined as TqFlagSet<DrawTextFormat>.
enum class DrawTextFormat : unsigned int {
    AlignLeft = 0x1,
    AlignRight = 0x2,
    AlignHCenter = 0x4,
    AlignTop = 0x8,
    AlignBottom = 0x10,
    AlignVCenter = 0x20,
    SingleLine = 0x40,
    WordWrap = 0x80,
};

// Window behaviour flags, combined as TqFlagSet<WindowFlag>.
enum class WindowFlag : unsigned int {
    Frameless = 0x1,
    StaysOnTop = 0x2,
    Tool = 0x4,
    TransparentInput = 0x8,
};
