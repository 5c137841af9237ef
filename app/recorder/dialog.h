// The recorder dialog: lists the cards, takes the record file and the
// limits, starts and stops recordings, and every 100 ms shows the elapsed
// time, the recorded size, the ASI lock and the input bit rate.
//
// UI thread only. The capture thread (RecordThread) never calls into the
// dialog: it leaves words that the status tick reads.
#pragma once

#include <cstdint>
#include <string>

#include "app/metrics.h"
#include "app/recorder/record_thread.h"
#include "platform/ui/dialog.h"
#include "platform/user/file.h"

class RecorderDialog : public ui::Dialog {
public:
    enum ControlId : int {
        IDC_RECORD_SIZE = 1019,   // check box: a limit is in force
        IDC_RECORD_TIMES = 1013,  // radio, first of its group: time limit
        IDC_TIME_LIMIT = 1016,    // time picker
        IDC_RECORD_SPACE = 1014,  // radio: size limit
        IDC_SPACE = 1018,         // edit: size limit in megabytes
        IDC_FILE_LABEL = 1048,
        IDC_FILE = 1023,          // edit: record file path
        IDC_BROWSE = 1020,
        IDC_DEVICE_LABEL = 1045,
        IDC_DEVICE = 1024,        // drop-down list of the cards
        IDC_RECORD = 1021,
        IDC_STOP = 1022,
        IDC_STATUS = 1029,
        IDC_HELP = 3,             // not visible
        IDC_ELAPSED = 1025,
        IDC_SIZE = 1026,
        IDC_LOCK = 1027,
        IDC_RATE = 1028,
    };
    enum TimerId : int {
        TIMER_RECORD_TIME = 256,  // one-shot: the time limit
        TIMER_STATUS = 257,       // every 100 ms
    };
    static constexpr uint32_t STATUS_INTERVAL_MS = 100;
    static constexpr size_t SPACE_TEXT_MAX = 9;
    // How long Record waits for the capture thread of a stopped recording
    // to finish its block and close its file before it refuses.
    static constexpr uint32_t RECORD_THREAD_END_WAIT_MS = 2000;
    // How long Stop waits for the capture thread to take the card's last
    // blocks before it closes the card (a read waits at most CARD_READ_WAIT_MS).
    static constexpr uint32_t CAPTURE_END_WAIT_MS = 3000;

    explicit RecorderDialog(ui::Host& host);
    ~RecorderDialog() override;
    static const ui::DialogTemplate& Template102();

    // Tests: waits (real time, bounded) until the capture thread of the last
    // recording has ended; true when none runs.
    bool WaitRecordThreadEnded(uint32_t timeoutMs) { return recordThread_.WaitEnded(timeoutMs); }
    bool RecordThreadRunning() const { return recordThread_.Running(); }

    // Members exchanged with controls 1023 and 1018.
    std::string filePath;
    std::string spaceText;

protected:
    bool OnInitDialog() override;
    void DoDataExchange(ui::DataExchange& dx) override;
    bool OnCommand(int id, ui::Notify code) override;
    void OnOK() override;
    void OnCancel() override;
    void OnTimer(int id) override;
    bool OnSysCommand(int command) override;
    void OnDestroy() override;

private:
    void OnBrowse();
    void OnRecord();
    void OnStop();
    void OnRecordSize();
    void OnDeviceChanged();
    void OnStatus();
    void OnHelp();
    // Opens the list's selected card and starts it for capture, with its
    // messages; true when a card is open afterwards.
    void OpenSelectedCard();
    // The limit set-up of Record: the time limit (timer 256) or the size limit.
    void ApplyLimit();
    void EnableInputs(bool enable);
    void ShowStatus();
    // The status line: the recording, or the input, as the fields show them.
    void ShowStatusLine(bool device, bool locked, int rateKbps);
    // Exit while a recording runs, on a host several operators share: true
    // when the operator confirms.
    bool ConfirmExit();
    // The elapsed time and the size of the recording up to endTime.
    void ShowRecordingStatus(int64_t endTime);
    // What Stop does, also after a failed write.
    void StopSteps();
    // Raises StopFlag; a recording that runs stops the card and waits,
    // bounded, until its thread has taken the blocks the card still holds.
    void EndCapture();
    // The recording's figures as they stand, for monitoring.
    void PublishRecording();

    uint32_t timeLimitOn_ = 0;
    uint32_t timeLimitSecs_ = 0;
    int64_t nowTime_ = 0;
    int64_t startTime_ = 0;
    // When the recording ended (Stop, the time limit) or was last seen running.
    int64_t endTime_ = 0;
    // A recording has been shown running and its final size and time not yet.
    bool finalStatusPending_ = false;
    // The path Browse chose after asking to replace it; Record asks itself
    // for any other existing file.
    std::string replaceConfirmed_;
    // The file of the running or the last recording, as Record took it.
    std::string recordingPath_;
    File recordFile_;
    RecordThread recordThread_;
    RecorderMetrics metrics_;
};
