// Resource ids of tsdeck: dialog templates, icons, strings and menu commands.
#pragma once

enum DialogId : int {
    IDD_ABOUTBOX = 100,
    IDD_RECORDER = 102,
    IDD_PLAYER = 131,
    IDD_CONFIRM = 132,
    IDD_MODE = 133,
};

enum IconId : int {
    IDR_MAINFRAME = 128,  // the program icon
};

enum StringId : int {
    IDS_ABOUTBOX = 101,
};

enum MenuCommand : int {
    IDM_ABOUTBOX = 16,  // system menu: About
    ID_APP_EXIT = 0xE141,  // the application's exit command (the player's tray menu)
};

// The About item of the system menu, as string resource IDS_ABOUTBOX holds it.
inline constexpr const char* STR_ABOUTBOX = "关于 tsdeck(&A)...";
