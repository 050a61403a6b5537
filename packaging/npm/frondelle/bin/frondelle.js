#!/usr/bin/env node
// Runs the frondelle program built for this platform, which the package manager installed as
// one of our optional dependencies (only the one that fits the platform gets installed), with
// our arguments, standard streams and environment, and ends the way it ended.
'use strict';

const { spawn } = require('child_process');
const fs = require('fs');
const path = require('path');

// The package that holds the program for each platform and processor, as Node.js names them.
const programs = {
  'linux x64': '@frondelle/linux-x64',
};

function fail(message) {
  process.stderr.write(`Error: ${message}\n`);
  process.exit(1);
}

function programPath() {
  const platform = `${process.platform} ${process.arch}`;
  const name = programs[platform];
  if (!name) {
    fail(`frondelle has no program for ${process.platform} on ${process.arch} yet; ` +
         `there is one for: ${Object.keys(programs).join(', ')}`);
  }
  let manifest;
  try {
    manifest = require.resolve(`${name}/package.json`);
  } catch (error) {
    fail(`the package ${name}, which holds the program for this system, is not installed; ` +
         'install again without --omit=optional (or --no-optional, or --ignore-optional)');
  }
  return path.join(path.dirname(manifest), 'bin', process.platform === 'win32' ? 'frondelle.exe' : 'frondelle');
}

// The signals that end a program: the program gets each one we get. Ctrl-C in a terminal
// reaches it as well as us, which it takes as one request, so passing that on changes nothing;
// a signal sent to us alone (a CI job's timeout, `kill`) reaches it only this way.
const forwarded = ['SIGINT', 'SIGTERM', 'SIGHUP', 'SIGQUIT'];

function run(program, mayRepair) {
  const child = spawn(program, process.argv.slice(2), { stdio: 'inherit' });
  const handlers = forwarded.map((signal) => {
    const handler = () => {
      try {
        child.kill(signal);
      } catch (error) {
        // It has just ended.
      }
    };
    process.on(signal, handler);
    return [signal, handler];
  });
  const stopForwarding = () => handlers.forEach(([signal, handler]) => process.removeListener(signal, handler));
  child.on('error', (error) => {
    stopForwarding();
    // Some package managers unpack files without their permission bits.
    if (error.code === 'EACCES' && mayRepair) {
      try {
        fs.chmodSync(program, 0o755);
        run(program, false);
        return;
      } catch (chmodError) {
        // Report the first failure.
      }
    }
    fail(`failed to run ${program}: ${error.message}`);
  });
  child.on('exit', (code, signal) => {
    stopForwarding();
    if (signal) {
      // End by the same signal, so that whoever started us sees what happened.
      process.kill(process.pid, signal);
      process.exit(128 + (require('os').constants.signals[signal] || 0));
    }
    process.exit(code);
  });
}

run(programPath(), true);
