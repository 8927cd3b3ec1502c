// The page's texts in English and French, and the language in use.

export const TEXTS = {
  en: {
    recordings: 'Recordings',
    trip: 'Trip',
    count: '{count} recordings',
    one: '1 recording',
    loadingList: 'Loading recordings…',
    readingCard: 'Reading the camera card…',
    empty: 'No recordings. Open a file or a folder.',
    unreachable: 'The player does not answer on port {port}.',
    broken: 'The recording list could not be read.',
    sizeMB: '{size} MB',
    unit: 'Card unit {unit}',
    cardEntry: 'Camera card',
    cardHint: 'Read the recordings on the card',
    kind_ts: 'TS',
    kind_sd: 'SD',
    kind_unit: 'Card',
    kind_card: 'Card',
    kindLong_ts: 'TS video',
    kindLong_sd: 'Raw recording, two cameras',
    kindLong_unit: 'Raw card recording, two cameras',
    kindLong_card: 'Camera card',
    chooseRecording: 'Choose a recording in the list',
    openPrompt: 'Open a recording…',
    frontCamera: 'Front camera',
    rearCamera: 'Rear camera',
    rearOnlyRaw: 'Shown with raw recordings',
    nowPlaying: 'Now playing',
    nothing: 'No recording',
    state_starting: 'Starting…',
    state_playing: 'Playing',
    state_paused: 'Paused',
    state_stopped: 'Stopped',
    state_reverse: 'Reverse',
    state_ended: 'Ended',
    state_loading: 'Loading…',
    state_failed: 'This file cannot be played',
    rateShown: '{rate}×',
    back: 'Skip back (←)',
    reverse: 'Play in reverse (R)',
    play: 'Play (space)',
    pause: 'Pause (space)',
    stop: 'Stop',
    forward: 'Skip forward (→)',
    stepBack: 'Previous picture (,)',
    stepForward: 'Next picture (.)',
    seek: 'Position',
    seekMarks: 'Position; [ and ] or Shift+drag mark a range to export',
    marked: 'Export {from}–{to}',
    marksClear: 'Clear the marked range (Esc)',
    rate: 'Playback rate (+ and −)',
    snapshot: 'Snapshot',
    backup: 'Back up the recording',
    export: 'Export the cameras to MP4 with the route (GPX)',
    exportCancel: 'Cancel',
    evidence: 'Evidence video: both cameras with time, speed and place drawn in (MP4)',
    settings: 'Settings',
    settingsUnit: 'Speed in',
    settingsZone: 'Times in',
    settingsZoneLocal: 'this computer\'s zone',
    settingsZoneFixed: 'a fixed offset',
    settingsZoneNamed: 'a named zone',
    settingsZoneName: 'Zone name, such as Europe/Paris',
    settingsPosition: 'Positions in',
    settingsPositionDms: 'degrees, minutes, seconds',
    settingsPositionDecimal: 'decimal degrees',
    settingsNextDrive: 'Play the next drive at a drive\'s end',
    settingsUnknownZone: 'No zone is called {name}.',
    settingsShock: 'Shocks above',
    settingsBraking: 'Hard braking above',
    settingsAcceleration: 'Hard acceleration above',
    settingsSave: 'Save',
    settingsClose: 'Close',
    settingsNoAnswer: 'The settings could not be saved.',
    settingsRefused: 'Settings not saved: {reason}',
    open: 'Open a file or folder',
    about: 'About',
    quit: 'Quit',
    telemetry: 'Telemetry',
    noData: 'No data',
    fix: 'GPS fix',
    noFix: 'No fix',
    heading: 'Heading',
    position: 'Position',
    date: 'Date',
    time: 'Time',
    gyroX: 'Gyro X',
    gyroY: 'Gyro Y',
    gyroZ: 'Gyro Z',
    noPosition: 'No position yet',
    snapshotSending: 'Sending the snapshot…',
    snapshotReady: 'Choose where to save the snapshot.',
    snapshotFailed: 'The snapshot could not be sent.',
    snapshotTsOnly: 'Snapshots are taken from a playing recording.',
    backupAsked: 'Choose where to back the recording up.',
    backupTsOnly: 'TS videos can be backed up.',
    backupCopying: '{copied} of {total}',
    backupCancel: 'Cancel',
    backupCancelled: 'The backup was cancelled; nothing was kept.',
    backupFailed: 'The backup failed; nothing was kept.',
    exportRawOnly: 'Raw recordings can be exported.',
    exportChoosing: 'Choose the folder to export into.',
    exportRunning: 'Exporting… {percent} %',
    exportCancelled: 'Export cancelled.',
    exportNoAnswer: 'The export could not be started.',
    opening: 'Choose a file or a folder in the dialog.',
    quitting: 'Closing…',
    noAnswer: 'The player did not answer.',
    speedLegend: 'Speed ({unit})',
    speedChart: 'Speed over the recording',
    chartTip: '{speed} {unit} · {time}',
    routeHere: 'Go to this point',
    tripRoute: 'Play this recording from here',
    routeReading: 'Reading the route: {read} of {total}',
    tripFigures: '{from}–{to} · {duration} · {distance} {distanceUnit} · top {speed} {unit}',
    offlineMap: 'Offline map',
    recovered: 'Recovered recording',
    events: 'Events ({count})',
    event_shock: 'Shock',
    event_braking: 'Hard braking',
    event_acceleration: 'Hard acceleration',
    exportEvent: 'Export event'
  },
  fr: {
    recordings: 'Enregistrements',
    trip: 'Trajet',
    count: '{count} enregistrements',
    one: '1 enregistrement',
    loadingList: 'Chargement des enregistrements…',
    readingCard: 'Lecture de la carte de la caméra…',
    empty: 'Aucun enregistrement. Ouvrez un fichier ou un dossier.',
    unreachable: 'Le lecteur ne répond pas sur le port {port}.',
    broken: 'La liste des enregistrements est illisible.',
    sizeMB: '{size} Mo',
    unit: 'Unité {unit} de la carte',
    cardEntry: 'Carte de la caméra',
    cardHint: 'Lire les enregistrements de la carte',
    kind_ts: 'TS',
    kind_sd: 'SD',
    kind_unit: 'Carte',
    kind_card: 'Carte',
    kindLong_ts: 'Vidéo TS',
    kindLong_sd: 'Enregistrement brut, deux caméras',
    kindLong_unit: 'Enregistrement brut de la carte, deux caméras',
    kindLong_card: 'Carte de la caméra',
    chooseRecording: 'Choisissez un enregistrement dans la liste',
    openPrompt: 'Ouvrir un enregistrement…',
    frontCamera: 'Caméra avant',
    rearCamera: 'Caméra arrière',
    rearOnlyRaw: 'Affichée avec les enregistrements bruts',
    nowPlaying: 'Lecture en cours',
    nothing: 'Aucun enregistrement',
    state_starting: 'Démarrage…',
    state_playing: 'Lecture',
    state_paused: 'Pause',
    state_stopped: 'Arrêté',
    state_reverse: 'Lecture arrière',
    state_ended: 'Terminé',
    state_loading: 'Chargement…',
    state_failed: 'Ce fichier ne peut pas être lu',
    rateShown: '{rate}×',
    back: 'Reculer (←)',
    reverse: 'Lecture arrière (R)',
    play: 'Lecture (espace)',
    pause: 'Pause (espace)',
    stop: 'Arrêt',
    forward: 'Avancer (→)',
    stepBack: 'Image précédente (,)',
    stepForward: 'Image suivante (.)',
    seek: 'Position',
    seekMarks: 'Position ; [ et ] ou Maj+glisser marquent une plage à exporter',
    marked: 'Exporter {from}–{to}',
    marksClear: 'Effacer la plage marquée (Échap)',
    rate: 'Vitesse de lecture (+ et −)',
    snapshot: 'Instantané',
    backup: 'Sauvegarder l’enregistrement',
    export: 'Exporter les caméras en MP4 avec le trajet (GPX)',
    exportCancel: 'Annuler',
    evidence: 'Vidéo de preuve : les deux caméras avec l’heure, la vitesse et le lieu incrustés (MP4)',
    settings: 'Réglages',
    settingsUnit: 'Vitesse en',
    settingsZone: 'Heures en',
    settingsZoneLocal: 'fuseau de cet ordinateur',
    settingsZoneFixed: 'décalage fixe',
    settingsZoneNamed: 'fuseau nommé',
    settingsZoneName: 'Nom du fuseau, par exemple Europe/Paris',
    settingsPosition: 'Positions en',
    settingsPositionDms: 'degrés, minutes, secondes',
    settingsPositionDecimal: 'degrés décimaux',
    settingsNextDrive: 'Lire le trajet suivant à la fin d\'un trajet',
    settingsUnknownZone: 'Aucun fuseau ne s\'appelle {name}.',
    settingsShock: 'Chocs au-delà de',
    settingsBraking: 'Freinages brusques au-delà de',
    settingsAcceleration: 'Accélérations brusques au-delà de',
    settingsSave: 'Enregistrer',
    settingsClose: 'Fermer',
    settingsNoAnswer: 'Les réglages n’ont pas pu être enregistrés.',
    settingsRefused: 'Réglages non enregistrés : {reason}',
    open: 'Ouvrir un fichier ou un dossier',
    about: 'À propos',
    quit: 'Quitter',
    telemetry: 'Télémétrie',
    noData: 'Aucune donnée',
    fix: 'Position GPS',
    noFix: 'Pas de position',
    heading: 'Cap',
    position: 'Position',
    date: 'Date',
    time: 'Heure',
    gyroX: 'Gyro X',
    gyroY: 'Gyro Y',
    gyroZ: 'Gyro Z',
    noPosition: 'Pas encore de position',
    snapshotSending: 'Envoi de l’instantané…',
    snapshotReady: 'Choisissez où enregistrer l’instantané.',
    snapshotFailed: 'L’instantané n’a pas pu être envoyé.',
    snapshotTsOnly: 'Les instantanés se prennent sur un enregistrement en cours.',
    backupAsked: 'Choisissez où sauvegarder l’enregistrement.',
    backupTsOnly: 'Les vidéos TS peuvent être sauvegardées.',
    backupCopying: '{copied} sur {total}',
    backupCancel: 'Annuler',
    backupCancelled: 'La sauvegarde a été annulée ; rien n’a été gardé.',
    backupFailed: 'La sauvegarde a échoué ; rien n’a été gardé.',
    exportRawOnly: 'Les enregistrements bruts peuvent être exportés.',
    exportChoosing: 'Choisissez le dossier où exporter.',
    exportRunning: 'Exportation… {percent} %',
    exportCancelled: 'Exportation annulée.',
    exportNoAnswer: 'L’exportation n’a pas pu démarrer.',
    opening: 'Choisissez un fichier ou un dossier dans la fenêtre.',
    quitting: 'Fermeture…',
    noAnswer: 'Le lecteur n’a pas répondu.',
    speedLegend: 'Vitesse ({unit})',
    speedChart: 'Vitesse au fil de l’enregistrement',
    chartTip: '{speed} {unit} · {time}',
    routeHere: 'Aller à ce point',
    tripRoute: 'Lire cet enregistrement à partir d’ici',
    routeReading: 'Lecture du trajet : {read} sur {total}',
    tripFigures: '{from}–{to} · {duration} · {distance} {distanceUnit} · max. {speed} {unit}',
    offlineMap: 'Carte hors ligne',
    recovered: 'Enregistrement récupéré',
    events: 'Événements ({count})',
    event_shock: 'Choc',
    event_braking: 'Freinage brusque',
    event_acceleration: 'Accélération brusque',
    exportEvent: 'Exporter l’événement'
  }
};

// The language in use and its texts; English until the page's address says otherwise.
const language = { code: 'en', texts: TEXTS.en };

// "fr", "fr-CA", "fr_FR" choose French; anything else English.
export function languageOf(code) {
  return /^fr(?:[-_]|$)/i.test(code || '') ? 'fr' : 'en';
}

// Number formats are slow to make and the chart writes one per tip: kept by their options.
const numberFormats = new Map();

// A number in the page's language with exactly digits decimals ("0.91", "0,91"); integer
// pads the whole part ("03.80").
export function numberText(value, digits = 0, integer = 1) {
  const key = language.code + ' ' + digits + ' ' + integer;
  let format = numberFormats.get(key);
  if (!format) {
    format = new Intl.NumberFormat(language.code, { minimumFractionDigits: digits, maximumFractionDigits: digits,
      minimumIntegerDigits: integer, useGrouping: false });
    numberFormats.set(key, format);
  }
  return format.format(value);
}

// "en" or "fr": the language the page writes in, for Intl.
export function languageCode() {
  return language.code;
}

export function setLanguage(code) {
  language.code = languageOf(code);
  language.texts = TEXTS[language.code];
}

// The text of a key with its {name} places filled; the English text where French has none.
export function text(key, values) {
  let out = language.texts[key] ?? TEXTS.en[key] ?? key;
  for (const name in values || {}) out = out.split('{' + name + '}').join(String(values[name]));
  return out;
}

// A list label as shown: the player writes the label of a recording recovered from a card's
// unlisted tail in English; it reads in the page's language.
export function labelText(label) {
  return label === TEXTS.en.recovered ? text('recovered') : label;
}

// Fills the page's data-text contents and data-title tooltips.
export function applyTexts() {
  document.documentElement.lang = language.code;
  for (const node of document.querySelectorAll('[data-text]')) node.textContent = text(node.dataset.text);
  for (const node of document.querySelectorAll('[data-title]')) {
    node.title = text(node.dataset.title);
    node.setAttribute('aria-label', node.title);
  }
}
