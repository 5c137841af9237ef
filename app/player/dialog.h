// The player dialog "ZO Vezeze": the playlist, its commands (Add, Insert,
// Delete, Clear, SetRate), the choice of output (card, USB box, the reserved
// network output), the four play buttons and Stop, the one-second status
// timer, and the tray icon.
//
// UI thread only. The play thread (PlayThread) reaches the rows through the
// PlayRows calls below, each a synchronous send; everything else it shares
// with the dialog is an atomic word.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/metrics.h"
#include "app/player/play_thread.h"
#include "app/player/play_track.h"
#include "app/player/playlist_store.h"
#include "card/card_client.h"
#include "platform/ui/dialog.h"
#include "platform/user/file.h"
#include "ts/stream_analysis.h"

class ConfirmDialog;

class PlayerDialog : public ui::Dialog, private PlayRows {
public:
    enum ControlId : int {
        IDC_LIST = IDC_PLAYLIST,             // 1035
        IDC_ADD = 1002,
        IDC_INSERT = 1036,
        IDC_DELETE = 1037,
        IDC_CLEAR = 1038,
        IDC_SET_RATE = 1006,
        IDC_BITRATE_LABEL = 1044,
        IDC_BITRATE = 1007,                  // edit: Mbit/s, at most 7 characters
        IDC_INTERFACE_LABEL = 1052,
        IDC_INTERFACE = IDC_OUTPUT_INTERFACE,  // 1049
        IDC_IP_LABEL = 1053,
        IDC_IP = IDC_IP_ADDRESS,             // 1050
        IDC_PORT_LABEL = 1054,
        IDC_PORT_EDIT = IDC_PORT,            // 1051
        IDC_DEVICE_LABEL = 1045,
        IDC_DEVICE = 1010,                   // drop-down list, sorted
        IDC_SINGLE_PLAY = 1040,
        IDC_SINGLE_LOOP = 1041,
        IDC_NORMAL_PLAY = 1004,
        IDC_LOOP_PLAY = 1042,
        IDC_STOP = 1005,
        IDC_HELP = 1003,                     // created hidden
        IDC_LOOP = 1043,
        IDC_STATUS = 1039,
        IDC_PLAYED = 1031,
        IDC_PROGRESS_LABEL = 1046,
        IDC_PROGRESS = 1012,
    };
    enum TimerId : int { TIMER_PLAY_STATUS = 256 };
    static constexpr uint32_t STATUS_INTERVAL_MS = 1000;
    static constexpr int TRAY_ICON_ID = 128;
    static constexpr int WM_TRAY_NOTIFY = 1226;
    static constexpr size_t BITRATE_TEXT_MAX = 7;

    // storePath: the store file; empty means "pciconfig.db" next to the program.
    // notice: the process-wide notice that the player shows its messages in
    // (the application's); without one the player makes its own.
    explicit PlayerDialog(ui::Host& host, std::string storePath = "", ConfirmDialog* notice = nullptr);
    ~PlayerDialog() override;
    static const ui::DialogTemplate& Template131();

    // Members exchanged with edits 1007 and 1051.
    std::string bitrateText;
    uint32_t port = 0;

    // Tests and tools: whether a play thread runs, and a bounded wait
    // (serving its sends) until it has ended.
    bool PlayThreadRunning() const { return playThread_.Running(); }
    PlayEnd LastPlayEnd() const { return playThread_.LastEnd(); }
    // A play that its output ended is told at the next status tick.
    bool OutputFailureUntold() const { return outputFailed_; }
    // So are the files' losses (FileLost); true while some wait to be told.
    bool LossesUntold() const { return !m_untold.empty(); }
    // Bytes of the last play's files that were not played: outside whole
    // packets, and those of files that ended early (cut shorter while played).
    uint64_t LeftOutBytes() const { return m_leftOutBytes; }
    uint64_t EndedEarlyBytes() const { return m_endedEarlyBytes; }
    bool WaitPlayThreadEnded(uint32_t timeoutMs);
    // The output the running play opened.
    PlayOutput OpenedOutput() const { return playOutput_; }
    // Where the last play stands on air, as the status shows it: while it
    // runs, as of the last status tick; once it has ended, finally.
    const OnAir& PlayedOnAir() const { return m_onAir; }
    // The output's underruns in this play, as of the last status tick.
    uint64_t UnderrunBytes() const { return m_underrunBytes; }
    const std::string& StorePath() const { return storePath_; }
    // Where the measurement's diagnostic lines go (standard output, as ever;
    // tools that own standard output drop them).
    void SetMeasureDiagnostics(TsDiagnostics diagnostics) { diagnostics_ = std::move(diagnostics); }
    // Plays from now on keep the continuity counters running across restarts
    // and changes of file (tools only; the dialog's own buttons never ask for it).
    void SetSeamless(bool seamless) { seamless_ = seamless; }
    // Plays from now on pace each file by its PCRs (tools only; the dialog
    // keeps one rate per file).
    void SetPcrPaced(bool paced) { pcrPaced_ = paced; }
    // Plays from now on take only these parts of the files, by row path
    // (tools only; the dialog plays files whole).
    void SetWindows(std::map<std::string, PlayWindow> windows) { windows_ = std::move(windows); }

protected:
    bool OnInitDialog() override;
    void DoDataExchange(ui::DataExchange& dx) override;
    bool OnCommand(int id, ui::Notify code) override;
    void OnOK() override;
    void OnCancel() override;
    void OnTimer(int id) override;
    bool OnSysCommand(int command) override;
    void OnTrayNotify(int trayId, ui::TrayEvent event) override;
    uint32_t OnCustomDraw(int id, ui::CustomDraw& draw) override;
    void OnDestroy() override;

private:
    // Play buttons, Stop and the status (dialog.cpp).
    void OnPlay(PlayMode mode);
    void OnStop();
    void OnHelp();
    void OnDeviceChanged();
    void ShowStatus();
    // Takes what the output has played (finally, once it is closed) and shows
    // it: "Played" and the progress of the file on air.
    void ReadOnAir();
    void ShowOnAir();
    // The status line: the file on air and how far it is, from the same
    // figures as "Played" and the bar.
    void ShowStatusLine();
    // The play's figures as they stand, for monitoring.
    void PublishPlay();
    void DisablePlayControls();
    void EnablePlayControls();
    // Stops a running play at once and closes the output it opened. Idle,
    // it touches nothing.
    void StopPlaying();
    // The one way out of a play when the dialog goes: no further calls from
    // the thread, StopPlaying, the thread joined, the tray icon removed.
    void Shutdown();
    // Joins the ended play thread, or lets go of one that has not ended.
    void LetPlayThreadGo();
    bool Playing() const { return StopFlag.load() == 0; }

    // Output selection (output.cpp).
    void ApplyOutputInterface();
    void OnIpChanged();
    void OnPortChanged();
    // 0 when the chosen output is open; -1 playing, -2 card, -3 USB box, -4 network output.
    int PrepareOutput();

    // Playlist commands (commands.cpp).
    void OnAdd();
    void OnInsert();
    void OnDelete();
    void OnClear();
    void OnSetRate();
    void OnListClick();
    // Asks for a TS file and measures it: the entry, or nullopt when the
    // command ends (cancelled, not opened, path too long).
    std::optional<PlaylistEntry> ChooseAndMeasure(bool insert);
    // After rows moved: reload from the store when it was saved, else
    // renumber the "ID" column in place; the row being played stays hot.
    void AfterRowsMoved(bool saved);
    void RenumberRows();
    bool Save();
    void Load();
    // The process-wide notice (title "Dialog"); its answer is ignored.
    void Notice(const std::string& text);
    bool Confirm(const std::string& text);

    // PlayRows: the play thread's calls, on the UI thread.
    std::optional<std::string> CurrentPath() override;
    std::string CurrentRateText() override;
    bool CurrentEntry(PlaylistEntry& entry) override;
    void UpdateCurrent(const PlaylistEntry& entry) override;
    void MarkCurrent(uintptr_t data) override;
    void ShowCurrent(int range) override;
    Step Advance(bool wrap) override;
    void PlayEnded(PlayEnd end) override;
    void FileLost(const FileLoss& loss) override;

    std::string storePath_;
    PlayThread playThread_;
    PlayOutput playOutput_ = PlayOutput::None;
    bool shutDown_ = false;
    ConfirmDialog* notice_ = nullptr;
    std::unique_ptr<ConfirmDialog> ownNotice_;
    TsDiagnostics diagnostics_ = TsDiagnosticsToStdout;
    bool seamless_ = false;  // when no application object holds one
    bool pcrPaced_ = false;
    std::map<std::string, PlayWindow> windows_;
    bool outputFailed_ = false;
    PlayerMetrics metrics_;
    PlayOutput m_runOutput = PlayOutput::None;  // the output of the last play, still after it
    OnAir m_onAir;
    uint64_t m_underrunBytes = 0;
    uint64_t m_leftOutBytes = 0;
    uint64_t m_endedEarlyBytes = 0;
    std::set<std::string> m_toldLeftOut;  // files whose left-out bytes this play has told
    std::vector<std::string> m_untold;    // told at the next status tick
};
