import { mount } from 'svelte';
import './style.css';
import AppShell from './AppShell.svelte';

mount(AppShell, { target: document.getElementById('app') });
