// Answers of a running host, as the desktop program would give them, for the in-program tests.
export const hostStatus = {
  hostId: "ab".repeat(32),
  hostName: "TEST-HOST",
  port: 7742,
  requirePin: true,
  startWithWindows: false,
  vault: { path: "/srv/media", name: "Shelf", free: 400 * 1024 ** 3, total: 1000 * 1024 ** 3, available: true, unwatchedFolders: 0 },
  addresses: ["127.0.0.1"],
  deviceCount: 1,
  library: {
    enabled: true, scanning: false, films: 1, series: 0, uncertain: 0, withArt: 0, posters: false,
    hasKey: false, scannedAt: 0, videos: 0, music: 0, photos: 0,
  },
  profiles: [],
  sections: { movies: true, series: true, videos: true, music: true, photos: true },
  serving: true,
  problem: null,
  conversion: {
    enabled: false, available: false, detected: true, measured: null, measuring: false, byHand: null, limit: 0, active: [],
  },
};

export const idleDevice = {
  id: "d1", name: "Bench tablet", pairedAt: 1, lastSeen: 1, writable: true, online: true, connections: 1,
  sent: 0, received: 0, sendRate: 0, receiveRate: 0,
};
