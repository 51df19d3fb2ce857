// What the page knows of the computer: the connection, the state document, the project document and the meters.
// Views listen for 'conn', 'state', 'project' and 'levels'.

const listeners = { conn: [], state: [], project: [], levels: [] };

export const model = {
  conn: 'connecting', // connecting, live, gone, unpaired
  state: null,
  project: null,
  levels: null,
};

export function on(what, listener) {
  listeners[what].push(listener);
}

function emit(what) {
  for (const listener of listeners[what]) {
    // A fault in drawing must not pass for a lost computer.
    try {
      listener(model[what]);
    } catch (error) {
      console.error(error);
    }
  }
}

export function setConn(next) {
  if (model.conn === next) return;
  model.conn = next;
  emit('conn');
}

let measured = 0;
const emptyHandler = () => {};

// `fromPoll`: the long poll's answer, always the newest. A command's reply may arrive after a newer poll answer,
// and is then dropped, unless the computer started again meanwhile (its `run` changed) and counts from the start.
export function acceptState(doc, fromPoll) {
  if (!doc || typeof doc.v !== 'number') return false;
  const old = model.state;
  if (!fromPoll && old && old.run === doc.run && doc.v < old.v) return false;
  const start = performance.now();
  model.state = doc;
  emit('state');
  performance.measure('kestrova-state', { start });
  const empty = performance.now();
  emptyHandler(doc);
  performance.measure('kestrova-empty', { start: empty });
  if (++measured >= 500) {
    performance.clearMeasures('kestrova-state');
    performance.clearMeasures('kestrova-empty');
    measured = 0;
  }
  return true;
}

// Whether the project held is not the one the state names: another version, or another start of the program.
export function projectStale() {
  const { state, project } = model;
  return !!state && (!project || project.pv !== state.pv || project.run !== state.run);
}

let projectsMeasured = 0;

// `start`: when the work for this document began (its reading), for the page's timeline.
export function acceptProject(doc, start = performance.now()) {
  if (!doc || typeof doc.pv !== 'number') return;
  model.project = doc;
  emit('project');
  performance.measure('kestrova-project', { start });
  // The floor: an empty handler timed the same way.
  const empty = performance.now();
  emptyHandler(doc);
  performance.measure('kestrova-project-empty', { start: empty });
  if (++projectsMeasured >= 200) {
    performance.clearMeasures('kestrova-project');
    performance.clearMeasures('kestrova-project-empty');
    projectsMeasured = 0;
  }
}

export function acceptLevels(doc) {
  model.levels = doc;
  emit('levels');
}
