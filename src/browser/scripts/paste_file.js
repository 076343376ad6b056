(function(){var metas=JSON.parse(__METAS__);var mode=__MODE__;
var target=__FIND__(__SEL__);if(!target)return {ok:false,err:'notfound'};
var dt=new DataTransfer();
try{metas.forEach(function(m){var bin=atob(m.b64);var arr=new Uint8Array(bin.length);for(var i=0;i<bin.length;i++)arr[i]=bin.charCodeAt(i);
dt.items.add(new File([arr],m.name,{type:m.type}));});}catch(e){return {ok:false,err:'File construct failed'};}
if(typeof target.focus==='function')target.focus();
function attach(ev,key){try{Object.defineProperty(ev,key,{value:dt});}catch(e){}}
if(mode==='paste'){var ev;try{ev=new ClipboardEvent('paste',{bubbles:true,cancelable:true});}catch(e){ev=new Event('paste',{bubbles:true,cancelable:true});}
attach(ev,'clipboardData');target.dispatchEvent(ev);}
else{var r=target.getBoundingClientRect();var x=r.left+r.width/2,y=r.top+r.height/2;
['dragenter','dragover','drop'].forEach(function(type){var e2;try{e2=new DragEvent(type,{bubbles:true,cancelable:true,clientX:x,clientY:y});}catch(e){e2=new Event(type,{bubbles:true,cancelable:true});}
attach(e2,'dataTransfer');target.dispatchEvent(e2);});}
return {ok:true,count:metas.length,mode:mode};})()
