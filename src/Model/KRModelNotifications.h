#pragma once

// The names the model announces its changes by: notifications, observable keys and
// user-info keys. Their own header, so that whoever only listens (the session graph,
// screens) needs nothing else of the model.

// Notifications of the model. Coalesced ones go through postAsyncNotificationName.
inline constexpr const char* KRNewSessionCreatedNotification = "Model.KRNewSessionCreatedNotification";
inline constexpr const char* KRModelCurrentSessionDidChangeNotification = "Model.currentSessionDidChange";
inline constexpr const char* KRModelCurrentPositionDidChangeNotification = "Model.currentPositionDidChange";
inline constexpr const char* KRModelSetCurrentPositionNotification = "setCurrentPosition";
inline constexpr const char* KRModelStateDidChangeNotification = "Model.stateDidChange";
inline constexpr const char* KRModelOutputStatisticsDidChangeNotification = "Model.outputStatisticsDidChange";
inline constexpr const char* KRSoundTrackDidAppearNotification = "SoundTrack.didAppear";
inline constexpr const char* KRSoundTrackParametersDidChangeNotification = "SoundTrack.parameters.didChange";
// A music segment's notes changed, or which of them is selected (object: the segment). Posted
// at once, on the main thread, by the tracks that hold it on their session's centre, whoever
// changed them: an editor, an undo or redo step, a cut.
inline constexpr const char* KRMusicSegmentNotesDidChangeNotification = "MusicSegment.notesDidChange";
// User-info key of "Model.outputStatisticsDidChange".
inline constexpr const char* KRModelVolumeLevelsKey = "VolumeLevels";
// A beat of the running graph's metronome (main thread), clicks on or off. User info:
// "Measure", "Beat" (32-bit integers) and "Beats" (double: the beat number).
inline constexpr const char* KRMetronomeAudioUnitDidTickNotification = "KRMetronomeAudioUnit.didTick";

// Observable keys (addObserverForKey).
inline constexpr const char* KRModelPlayingKey = "playing";
inline constexpr const char* KRModelRecordingKey = "recording";
inline constexpr const char* KRModelFastForwardingKey = "fastForwarding";
inline constexpr const char* KRModelFastBackwardingKey = "fastBackwarding";
